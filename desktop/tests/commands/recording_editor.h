// What the opening commands hand to a code editor, recorded: a `code` on a PATH of its own that
// records its argument, and a call made from a page, so that channel arguments bind to it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "command_table/calls.h"
#include "command_table/page.h"
#include "command_table/table.h"
#include "commands/support/recording_handler.h"
#include "support/scoped_env.h"
#include "support/test_dir.h"

namespace morvellan::commands {

class RecordingEditor {
public:
    RecordingEditor()
        : bin_(morvellan_test::test_dir() / "editor-bin"),
          path_("PATH", bin_.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")) {
        morvellan_test::write_recorder(bin_ / "code", log());
    }
    std::filesystem::path log() const { return bin_ / "opened.log"; }
    // What the editor was given so far; it is not waited for, so a test polls.
    std::vector<std::string> opened() const { return morvellan_test::recorded(log()); }
    std::vector<std::string> wait_opened(std::size_t count) const {
        return morvellan_test::wait_recorded(log(), count);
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
