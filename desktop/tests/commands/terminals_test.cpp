#include "commands/terminals.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "command_table/calls.h"
#include "command_table/page.h"
#include "command_table/table.h"
#include "commands/command_server.h"
#include "commands/pane.h"
#include "commands/process_census.h"
#include "server.h"
#include "support/result_assert.h"
#include "support/test_dir.h"

namespace morvellan::commands {
namespace {

using command_table::Answer;
using command_table::Arm;
using command_table::ManagedState;
using command_table::Page;
using morvellan_server::Server;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// The process's children that are still alive (not zombies).
int live_children() {
    int n = 0;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return -1;
    while (dirent* e = ::readdir(dir)) {
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(line.c_str() + close + 2, "%c %d", &state, &ppid) == 2 && ppid == ::getpid() && state != 'Z')
            ++n;
    }
    ::closedir(dir);
    return n;
}

// A real server behind the real table with the terminal bodies set; each call from a window's pane.
class TerminalCommands : public ::testing::Test {
protected:
    void SetUp() override {
        auto created = quiet_server();
        MV_ASSERT_OK(created);
        server_ = *created;
        state_->manage(server_);
        MV_ASSERT_OK(register_terminal_commands(table_));
    }
    void TearDown() override {
        if (server_) morvellan_server::terminal::session::close_all(server_->terminals);
    }

    Answer call(const std::string& command, const Json& args, const std::string& window = "main",
                const Pane* pane = nullptr) {
        command_table::Answers answers;
        command_table::Call c =
            command_table::make_call(command, args.dump(), command_table::AppHandle(state_), answers.resolver());
        c.view.window_label = window;
        if (pane != nullptr) c.view.page = pane->page();
        EXPECT_TRUE(table_.invoke_handler(std::move(c)));
        EXPECT_TRUE(answers.wait_for(1)) << command;
        const auto got = answers.all();
        return got.empty() ? Answer{} : got[0].answer;
    }
    Json ok(const std::string& command, const Json& args, const std::string& window = "main",
            const Pane* pane = nullptr) {
        const Answer a = call(command, args, window, pane);
        EXPECT_TRUE(a.resolved) << command << " " << a.json;
        return Json::parse(a.json);
    }
    std::string refused(const std::string& command, const Json& args, const std::string& window = "main",
                        const Pane* pane = nullptr) {
        const Answer a = call(command, args, window, pane);
        EXPECT_FALSE(a.resolved) << command << " " << a.json;
        return Json::parse(a.json).get<std::string>();
    }
    Json spawn(const Pane& pane, const std::string& window = "main") {
        return ok("terminal_spawn", {{"shell", "bash"}, {"cols", 80}, {"rows", 24}, {"onFrame", "__CHANNEL__:1"}},
                  window, &pane);
    }

    std::shared_ptr<ManagedState> state_ = std::make_shared<ManagedState>();
    std::shared_ptr<Server> server_;
    command_table::CommandTable table_;
};

TEST_F(TerminalCommands, ExitThreeGivesOutputAndOneExitFrame) {
    for (const char* task : {"terminal_spawn", "terminal_shells", "terminal_close"})
        EXPECT_EQ(table_.arm_of(task), Arm::Task) << task;
    for (const char* now : {"terminal_attach", "terminal_write", "terminal_list", "terminal_resize", "terminal_detach"})
        EXPECT_EQ(table_.arm_of(now), Arm::Immediate) << now;
    Pane pane;
    EXPECT_EQ(
        refused("terminal_spawn",
                {{"shell", "no-such-shell"}, {"cols", 80}, {"rows", 24}, {"onFrame", "__CHANNEL__:1"}}, "main", &pane),
        "no-such-shell is not installed");
    for (const Json& size : {Json(65536), Json(-1), Json(1.5), Json("80")}) {
        EXPECT_TRUE(refused("terminal_spawn",
                            {{"shell", "bash"}, {"cols", size}, {"rows", 24}, {"onFrame", "__CHANNEL__:1"}}, "main",
                            &pane)
                        .starts_with("invalid args `cols` for command `terminal_spawn`: "))
            << size;
    }
    EXPECT_EQ(ok("terminal_list", Json::object()), Json::array());

    const Json started = spawn(pane);
    const std::uint32_t id = started["info"]["id"], a = started["attachment"];
    EXPECT_EQ(started["info"]["running"], true);
    EXPECT_EQ(ok("terminal_write", {{"id", id}, {"attachment", a}, {"data", "echo h\"\"i\r"}}), Json());
    ASSERT_TRUE(pane.wait([](const auto& f) { return Pane::output(f).find("hi\r\n") != std::string::npos; }));
    ok("terminal_write", {{"id", id}, {"attachment", a}, {"data", "exit 3\r"}});
    ASSERT_TRUE(pane.wait([](const auto& f) { return Pane::exits(f) == 1; }));
    const Json listed = ok("terminal_list", Json::object());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["running"], false);
    EXPECT_EQ(listed[0]["exitCode"], 3);
    EXPECT_EQ(ok("terminal_close", {{"id", id}}), Json());
    const std::vector<Json> frames = pane.frames();
    EXPECT_EQ(Pane::exits(frames), 1);
    EXPECT_EQ(frames.back(), Json::parse(R"({"type":"exit","code":3})"));
    for (const Json& f : frames) EXPECT_EQ(f.size(), 2u) << f.dump();
    EXPECT_EQ(refused("terminal_write", {{"id", id}, {"attachment", a}, {"data", "x"}}), "The terminal has closed");
    EXPECT_EQ(refused("terminal_attach", {{"id", id}, {"onFrame", "__CHANNEL__:2"}}, "main", &pane),
              "The terminal has closed");
    EXPECT_EQ(ok("terminal_close", {{"id", 4000000000u}}), Json());
}

TEST_F(TerminalCommands, AClosedWindowLosesItsAttachmentsAndTypingMovesToTheNewest) {
    Pane first, second, third;
    const Json started = spawn(first, "main");
    const std::uint32_t id = started["info"]["id"], a = started["attachment"];
    const std::uint32_t b =
        ok("terminal_attach", {{"id", id}, {"onFrame", "__CHANNEL__:1"}}, "second", &second)["attachment"];
    const std::uint32_t c =
        ok("terminal_attach", {{"id", id}, {"onFrame", "__CHANNEL__:1"}}, "third", &third)["attachment"];
    EXPECT_NE(a, b);
    EXPECT_NE(b, c);
    EXPECT_EQ(refused("terminal_write", {{"id", id}, {"attachment", a}, {"data", "x"}}),
              "Another window types into this terminal");
    morvellan_server::terminal::session::detach_window(server_->terminals, "third");
    // The newest left is the second window's.
    EXPECT_EQ(refused("terminal_write", {{"id", id}, {"attachment", a}, {"data", "x"}}),
              "Another window types into this terminal");
    EXPECT_EQ(ok("terminal_write", {{"id", id}, {"attachment", b}, {"data", "echo W$((2+5))\r"}}, "second"), Json());
    ASSERT_TRUE(first.wait([](const auto& f) { return Pane::output(f).find("W7") != std::string::npos; }));
    ASSERT_TRUE(second.wait([](const auto& f) { return Pane::output(f).find("W7") != std::string::npos; }));
    EXPECT_EQ(Pane::output(third.frames()).find("W7"), std::string::npos);
    EXPECT_EQ(refused("terminal_write", {{"id", id}, {"attachment", c}, {"data", "x"}}, "third"),
              "Another window types into this terminal");
}

TEST_F(TerminalCommands, AReloadDuringAFloodLeavesTheSessionAndTheOtherPane) {
    auto reloaded = std::make_unique<Pane>();
    Pane other;
    const Json started = spawn(*reloaded);
    const std::uint32_t id = started["info"]["id"], a = started["attachment"];
    ok("terminal_write", {{"id", id}, {"attachment", a}, {"data", "yes flood\r"}});
    ASSERT_TRUE(reloaded->wait([](const auto& f) { return Pane::output(f).size() > 100000; }));
    const std::uint32_t b =
        ok("terminal_attach", {{"id", id}, {"onFrame", "__CHANNEL__:7"}}, "other", &other)["attachment"];
    reloaded->page()->close();
    reloaded.reset();
    // The other pane goes on receiving; the session still runs.
    const std::size_t seen = Pane::output(other.frames()).size();
    ASSERT_TRUE(other.wait([&](const auto& f) { return Pane::output(f).size() > seen + 1000000; }));
    EXPECT_EQ(ok("terminal_list", Json::object())[0]["running"], true);
    // 1 MiB typed into the flooded terminal: the call returns.
    auto typed = std::async(std::launch::async, [&] {
        return call("terminal_write", {{"id", id}, {"attachment", b}, {"data", std::string(1 << 20, 'x')}}, "other");
    });
    ASSERT_EQ(typed.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_TRUE(typed.get().resolved);
    // Closed during the flood: no process is left.
    EXPECT_GT(live_children(), 0);
    EXPECT_EQ(ok("terminal_close", {{"id", id}}), Json());
    // A killed member that this subreaper inherited may still be on its way out for a moment.
    EXPECT_TRUE(eventually([] { return live_children() == 0; })) << live_children();
    EXPECT_EQ(ok("terminal_list", Json::object()), Json::array());
}

TEST_F(TerminalCommands, TwoSpawnsAtOnceGetTheirOwnSessions) {
    Pane one, two;
    auto first = std::async(std::launch::async, [&] { return spawn(one); });
    auto second = std::async(std::launch::async, [&] { return spawn(two, "second"); });
    const Json x = first.get(), y = second.get();
    EXPECT_NE(x["info"]["id"], y["info"]["id"]);
    EXPECT_EQ(ok("terminal_list", Json::object()).size(), 2u);
    for (const Json& s : {x, y}) {
        EXPECT_EQ(ok("terminal_write", {{"id", s["info"]["id"]}, {"attachment", s["attachment"]}, {"data", "exit 0\r"}},
                     s == x ? "main" : "second"),
                  Json());
    }
    ASSERT_TRUE(one.wait([](const auto& f) { return Pane::exits(f) == 1; }));
    ASSERT_TRUE(two.wait([](const auto& f) { return Pane::exits(f) == 1; }));
    const Json shells = ok("terminal_shells", Json::object());
    ASSERT_TRUE(shells.is_array() && !shells.empty());
    EXPECT_EQ(shells[0].size(), 2u);
}

}  // namespace
}  // namespace morvellan::commands
