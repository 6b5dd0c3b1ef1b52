#include "orchestration/turn/runner/start.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "orchestration/turn/turn_fixture.h"
#include "persistence/store/store_fixture.h"
#include "support/read_file.h"

namespace morvellan_test {
namespace {

using ms::types::MessageStatus;
namespace runner = ms::orchestration::turn::runner;

class StartTurn : public TurnTest {
protected:
    // Holds every start inside its hook until released; `inside` is fulfilled once one is there.
    void hold_starts() {
        hold_start_ = [this] {
            inside_.set_value();
            gate_.get_future().wait();
        };
    }
    std::promise<void> inside_;
    std::promise<void> gate_;
};

TEST_F(StartTurn, ASecondStartWhileTheFirstRunsIsRefusedAndLeavesItAlone) {
    add_chat("c");
    add_scripts({{"echo-input", "exit 0"}});
    hold_starts();
    auto first = std::async(std::launch::async, [&] { return start("c", "first"); });
    inside_.get_future().wait();
    const ms::Status second = start("c", "second");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), runner::kStillStarting);
    gate_.set_value();
    MV_ASSERT_OK(first.get());
    ASSERT_TRUE(settled());
    EXPECT_EQ(shown("c"), (std::vector<std::string>{"messageStarted", "textDelta first", "turnCompleted complete"}));
    EXPECT_EQ(launches().size(), 1u);
}

TEST_F(StartTurn, AStopDuringTheStartStopsTheNewAgentOnceItIsRegistered) {
    add_chat("c");
    add_scripts({{"hang"}});
    hold_starts();
    auto first = std::async(std::launch::async, [&] { return start("c"); });
    inside_.get_future().wait();
    runner::request_stop_while_starting(server().turns, "c");
    gate_.set_value();
    MV_ASSERT_OK(first.get());
    ASSERT_TRUE(settled());
    EXPECT_EQ(shown("c"), (std::vector<std::string>{"messageStarted", "turnCompleted cancelled"}));
}

TEST_F(StartTurn, StartsThatCannotRunSayWhyAndShowNothing) {
    add_chat("gone");
    MV_ASSERT_OK(server().store->update_settings([](ms::settings::Settings& s) {
        s.projects.push_back({"p2", "Lost", (test_dir() / "deleted").string()});
    }));
    MV_ASSERT_OK(server().store->update_thread("gone", [](ms::types::Thread& t) { t.projectId = "p2"; }));
    add_chat("orphan");
    MV_ASSERT_OK(server().store->update_thread("orphan", [](ms::types::Thread& t) { t.projectId = "p9"; }));
    // A link in place of the project's folder that leads nowhere.
    add_chat("linked");
    std::filesystem::create_symlink(test_dir() / "nowhere", test_dir() / "link");
    MV_ASSERT_OK(server().store->update_settings([](ms::settings::Settings& s) {
        s.projects.push_back({"p3", "Linked", (test_dir() / "link").string()});
    }));
    MV_ASSERT_OK(server().store->update_thread("linked", [](ms::types::Thread& t) { t.projectId = "p3"; }));
    struct Case {
        std::string chat;
        std::string error;
    } cases[] = {
        {"missing", "Chat not found"},
        {"gone", "The Lost project's folder, " + (test_dir() / "deleted").string() + ", no longer exists"},
        {"orphan", "Project not found"},
        {"linked", "The Linked project's folder, " + (test_dir() / "link").string() + ", no longer exists"},
    };
    for (const auto& c : cases) {
        const ms::Status started = start(c.chat);
        ASSERT_FALSE(started) << c.chat;
        EXPECT_EQ(started.error(), c.error);
        EXPECT_TRUE(events(c.chat).empty());
    }
    EXPECT_TRUE(launches().empty());
    EXPECT_FALSE(server().turns.any_starting());
}

TEST_F(StartTurn, APendingContextIsSentAndClearedOnlyOnceTheAgentRuns) {
    add_chat("c");
    MV_ASSERT_OK(server().store->update_thread("c", [](ms::types::Thread& t) {
        t.contextPending = true;
        auto answer = chat_message("c-a1", "earlier answer");
        t.messages.push_back(answer);
        ms::types::Message user;
        user.id = "c-u2";
        user.role = ms::types::Role::User;
        user.text = "now";
        t.messages.push_back(user);
    }));
    // The program cannot be started: the flag stays.
    auto broken = test_layer();
    broken.program = []() -> ms::Result<sp::Command> {
        sp::Command command;
        command.program = (test_dir() / "no-such-agent").string();
        return command;
    };
    ms::provider::turn::install(ms::types::AgentKind::Claude, broken);
    const ms::Status failed = start("c", "now");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Failed to start agent: ")) << failed.error();
    EXPECT_TRUE(stored("c").contextPending);
    EXPECT_TRUE(events("c").empty());

    ms::provider::turn::install(ms::types::AgentKind::Claude, test_layer());
    add_scripts({{"wait " + flag("go").string(), "exit 0"}});
    MV_ASSERT_OK(start("c", "now"));
    EXPECT_FALSE(stored("c").contextPending) << "cleared while the agent runs";
    release("go");
    ASSERT_TRUE(settled());
    const auto seen = launches();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[1].text.find("earlier answer"), std::string::npos) << seen[1].text;
    EXPECT_EQ(seen[1].text.find("c-u2"), std::string::npos);
}

// Codex's last first line opens its session, and a Codex turn ends at its report while the process
// closes afterwards: the chat's next process starts meanwhile and takes its other first lines, but
// the session line and the project's reading (with the prompt hook) wait until the last process is
// gone. The test layer stands in for Codex; its last process closes only once the next has started.
TEST_F(StartTurn, TheNextProcessGetsItsSessionLineOnlyOnceTheClosingOneHasGone) {
    const auto codex = ms::types::AgentKind::Codex;
    struct Restore {
        ms::provider::turn::KindEntry saved = ms::provider::turn::entry(ms::types::AgentKind::Codex);
        ~Restore() { ms::provider::turn::install(ms::types::AgentKind::Codex, saved); }
    } restore;
    auto entry = test_layer();
    ms::provider::turn::KindTraits traits;
    traits.ends_at_turn_finished = true;
    traits.session_opens_last = true;
    entry.traits = traits;
    entry.first_input = [](const ms::provider::turn::LaunchInput& input) {
        return std::vector<std::string>{"begin", "session " + input.text};
    };
    ms::provider::turn::install(codex, entry);
    add_chat("c");
    MV_ASSERT_OK(server().store->update_thread("c", [&](ms::types::Thread& t) { t.agent = codex; }));
    const std::string log = flag("log").string();
    const std::string started = flag("started").string();
    const std::string finished = line("turnFinished");
    add_scripts(
        {{"save " + log, "save " + log, finished, "wait-eof", "wait " + started, "append " + log + " gone", "exit 0"},
         {"save " + log, "touch " + started, "save " + log, finished, "wait-eof", "exit 0"}});
    std::vector<std::string> hooked;
    hold_start_ = [&] { hooked.push_back(read_file(log)); };

    MV_ASSERT_OK(start("c", "first"));
    ASSERT_TRUE(wait_event("c", "turnCompleted"));
    MV_ASSERT_OK(start("c", "second"));
    ASSERT_TRUE(settled());
    EXPECT_EQ(read_file(log), "begin\nsession first\nbegin\ngone\nsession second\n");
    ASSERT_EQ(hooked.size(), 2u);
    // The prompt hook runs once the last process is gone and before the session line goes out.
    EXPECT_EQ(hooked[1], "begin\nsession first\nbegin\ngone\n");
    EXPECT_EQ(shown("c"), (std::vector<std::string>{"messageStarted", "turnCompleted complete", "messageStarted",
                                                    "turnCompleted complete"}));
}

TEST_F(StartTurn, AChatWithoutAProjectRunsInItsOwnPrivateFolder) {
    add_chat("solo", false);
    add_scripts({{"exit 0"}});
    MV_ASSERT_OK(start("solo"));
    ASSERT_TRUE(settled());
    const auto folder = server().chats_dir / "solo";
    ASSERT_EQ(launches().at(0).cwd, folder.string());
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(StartTurn, AClaudeAgentGetsItsOwnVariables) {
    add_chat("c");
    const std::string env_file = (test_dir() / "agent.env").string();
    add_scripts({{"env " + env_file, "exit 0"}});
    MV_ASSERT_OK(start("c"));
    ASSERT_TRUE(settled());
    const std::string env = "\n" + read_file(env_file);
    EXPECT_NE(env.find("\nENABLE_CLAUDEAI_MCP_SERVERS=false\n"), std::string::npos) << env;
    EXPECT_NE(env.find("\nCLAUDE_CODE_ENABLE_TODO_TOOLS=1\n"), std::string::npos) << env;
    const std::uint64_t window = launches().at(0).compact_window;
    if (window != 0) {
        EXPECT_NE(env.find("\nCLAUDE_CODE_AUTO_COMPACT_WINDOW=" + std::to_string(window) + "\n"), std::string::npos)
            << env;
    }
    // The tests capture no login environment, so there is no script for the agent's shell.
    EXPECT_EQ(env.find("CLAUDE_ENV_FILE="), std::string::npos) << env;
}

}  // namespace
}  // namespace morvellan_test
