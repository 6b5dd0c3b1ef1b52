// What the opening commands hand to other programs, recorded: a `code` and an `xdg-open` on a
// PATH of their own, each appending its argument to a log, and a call made from a page, so that
// channel arguments bind to it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "command_table/calls.h"
#include "command_table/page.h"
#include "command_table/table.h"
#include "support/read_file.h"
#include "support/scoped_env.h"
#include "support/test_dir.h"
#include "system/helpers.h"

namespace morvellan::commands {

class RecordingOpener {
public:
    RecordingOpener()
        : bin_(morvellan_test::test_dir() / "opener-bin"),
          path_("PATH", bin_.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")) {
        for (const char* name : {"code", "xdg-open"})
            morvellan_test::write_script(
                bin_ / name, "printf '%s %s\\n' \"$(basename \"$0\")\" \"$1\" >> '" + log().string() + "'\n");
    }
    std::filesystem::path log() const { return bin_ / "opened.log"; }
    // Every "program argument" line so far; the editor is not waited for, so a test polls.
    std::vector<std::string> lines() const {
        std::istringstream in(morvellan_test::read_file(log()));
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    bool wait_for(std::size_t count) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (lines().size() < count) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

private:
    std::filesystem::path bin_;
    morvellan_test::ScopedEnv path_;
};

// A call from `page`, of any arm, waited for.
inline command_table::Answer call_on_page(const command_table::CommandTable& table, const std::string& command,
                                          const std::string& args, std::shared_ptr<command_table::ManagedState> state,
                                          std::shared_ptr<command_table::Page> page) {
    command_table::Answers answers;
    command_table::Call call =
        command_table::make_call(command, args, command_table::AppHandle(std::move(state)), answers.resolver());
    call.view.page = std::move(page);
    EXPECT_TRUE(table.invoke_handler(std::move(call)));
    EXPECT_TRUE(answers.wait_for(1)) << command;
    const auto got = answers.all();
    return got.empty() ? command_table::Answer{} : got[0].answer;
}

// The next message on the page, whichever channel; none after `limit`.
inline std::optional<command_table::PageMessage> next_message(
    command_table::Page& page, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    command_table::PageMessage message;
    if (!page.outbox().receive_until(message, std::chrono::steady_clock::now() + limit)) return std::nullopt;
    return message;
}

}  // namespace morvellan::commands
