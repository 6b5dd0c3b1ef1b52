#include "orchestration/tasks/subagents.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "json/codec.h"
#include "orchestration/tasks/jobs/jobs.h"
#include "orchestration/turn/agent_fixture.h"
#include "persistence/store/store_fixture.h"
#include "support/result_assert.h"

namespace morvellan_server::orchestration::tasks::subagents {
namespace {

using namespace std::chrono_literals;
using morvellan_test::TestAgent;
using turn::runner::TurnRegistry;
namespace t = types;

// The parent chat "p" in project p1, with a model and a background, and a sink keeping the payloads.
class SubagentsChat : public morvellan_test::StoreTest {
protected:
    void SetUp() override {
        open();
        t::Thread parent = morvellan_test::chat("p", 1000, 1);
        parent.agent = t::AgentKind::Codex;
        parent.model = "parent-model";
        parent.accessMode = t::AccessMode::Supervised;
        parent.background = t::PresetBackground{"dunes"};
        MV_ASSERT_OK(store().insert_threads({parent}));
        targets_.emplace(store(), [this](events::AgentEventPayload p) { emitted.push_back(std::move(p)); });
    }
    const output::stream::EventTargets& targets() const { return *targets_; }

    std::vector<events::AgentEventPayload> emitted;

private:
    std::optional<output::stream::EventTargets> targets_;
};

t::ToolCall call_with(std::optional<t::SubAgent> subagent) {
    t::ToolCall tool;
    tool.id = "toolu_1";
    tool.name = "Task";
    tool.subagent = std::move(subagent);
    return tool;
}

TEST_F(SubagentsChat, TheChildChatTakesItsFieldsFromTheSubagentAndTheParent) {
    struct Case {
        const char* name;
        t::SubAgent subagent;
        std::string title;
        std::string first_message;
        std::string model;
    };
    const Case cases[] = {
        {"all given",
         {"explore", "Find the bug", "child-model", "Look in parse.cpp"},
         "Find the bug",
         "Look in parse.cpp",
         "child-model"},
        {"kind only", {"explore", "", std::nullopt, std::nullopt}, "explore", "", "parent-model"},
        {"nothing", {"", "", std::nullopt, "Go"}, "Subagent", "Go", "parent-model"},
        {"no prompt", {"", "Write tests", std::nullopt, std::nullopt}, "Write tests", "Write tests", "parent-model"},
    };
    const t::Thread parent = *store().find_thread("p");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emitted.clear();
        auto opened = open_subagent_chat(targets(), "p", call_with(c.subagent));
        ASSERT_TRUE(opened);
        const auto child = store().find_thread(opened->chat_id);
        ASSERT_TRUE(child);
        EXPECT_EQ(child->title, c.title);
        EXPECT_EQ(child->model, c.model);
        EXPECT_EQ(child->projectId, parent.projectId);
        EXPECT_EQ(child->agent, t::AgentKind::Codex);
        EXPECT_EQ(child->accessMode, t::AccessMode::Supervised);
        EXPECT_EQ(child->background, parent.background);
        EXPECT_EQ(child->parent, (t::ThreadParent{"p", "toolu_1"}));
        EXPECT_FALSE(child->sessionId || child->goal || child->role || child->folderId);
        ASSERT_EQ(child->messages.size(), 2u);
        EXPECT_EQ(child->messages[0].role, t::Role::User);
        EXPECT_EQ(child->messages[0].text, c.first_message);
        EXPECT_EQ(child->messages[0].status, t::MessageStatus::Complete);
        EXPECT_TRUE(child->messages[0].finishedAt);
        EXPECT_EQ(child->messages[1].id, opened->reply_id);
        EXPECT_EQ(child->messages[1].role, t::Role::Assistant);
        EXPECT_EQ(child->messages[1].status, t::MessageStatus::Streaming);
        ASSERT_EQ(emitted.size(), 1u);
        EXPECT_EQ(emitted[0].threadId, opened->chat_id);
        const auto* created = std::get_if<events::ThreadCreated>(&emitted[0].event);
        ASSERT_TRUE(created);
        EXPECT_EQ(created->thread.id, opened->chat_id);
    }
    emitted.clear();
    EXPECT_FALSE(open_subagent_chat(targets(), "p", call_with(std::nullopt)));
    EXPECT_FALSE(open_subagent_chat(targets(), "gone", call_with(t::SubAgent{"explore", "x", {}, {}})));
    EXPECT_TRUE(emitted.empty());
}

// Sessions of real sh agents whose input is echoed on their output, so the test reads what was
// written to them.
class Subagents : public morvellan_test::AgentTest {
protected:
    // The sessions leave the registry and close their input, so nothing of them outlives the test.
    void TearDown() override {
        jobs::stop_all_jobs(turns);
        std::vector<std::shared_ptr<turn::runner::AgentSession>> sessions;
        {
            auto map = turns.lock_map();
            for (const auto& session : turns.all(map)) sessions.push_back(turns.remove(map, session->chat_id));
        }
        for (const auto& session : sessions) session->close_input();
        sessions.clear();
        AgentTest::TearDown();
    }
    std::shared_ptr<turn::runner::AgentSession> live(TestAgent& agent, const std::string& chat, t::AgentKind kind) {
        auto session = agent.session(turns, chat, kind);
        turns.add(session);
        return session;
    }
    system::scope::Scopes scopes{[] {
        system::scope::ScopeHost host;
        host.slice = system::scope::installation_slice("test");
        return host;
    }()};
    TurnRegistry turns{scopes};
};

json::Value line_json(const std::string& line) { return json::parse(line).value_or(json::Value()); }

TEST_F(Subagents, StopSubagentStopsAJobAClaudeSubagentOrSaysWhyNot) {
    // A command job behind tool "t1": stopped while it runs, finished afterwards.
    jobs::JobsContext context{.chat_id = "c", .registry = &turns, .tool_id = "t1", .cwd = morvellan_test::test_dir()};
    ASSERT_FALSE(
        jobs::call_jobs_tool(context, "bash",
                             json::Value{{"command", "export " + morvellan_test::test_marker() + "; sleep 1000"},
                                         {"run_in_background", true}},
                             {})
            .first);
    MV_EXPECT_OK(stop_background_task(turns, "c", "t1"));
    EXPECT_TRUE(morvellan_test::eventually([&] { return !stop_background_task(turns, "c", "t1"); }));
    EXPECT_EQ(stop_background_task(turns, "c", "t1").error(), kCommandFinished);
    EXPECT_EQ(stop_background_task(turns, "c", "t2").error(), kTurnNotRunning);

    TestAgent claude("exec cat");
    auto session = live(claude, "c", t::AgentKind::Claude);
    session->note_task("task-9", "t2");
    MV_EXPECT_OK(stop_background_task(turns, "c", "t2"));
    ASSERT_TRUE(morvellan_test::eventually([&] { return !claude.lines().empty(); }));
    const json::Value stop = line_json(claude.lines()[0]);
    EXPECT_EQ(stop["type"], "control_request");
    EXPECT_EQ(stop["request"], (json::Value{{"subtype", "stop_task"}, {"task_id", "task-9"}}));
    EXPECT_EQ(stop_background_task(turns, "c", "t3").error(), kCannotStop);

    TestAgent codex("exec cat");
    live(codex, "x", t::AgentKind::Codex)->note_task("task-1", "t4");
    EXPECT_EQ(stop_background_task(turns, "x", "t4").error(), kCannotStop);

    auto closed = morvellan_test::bare_session(turns, "y", t::AgentKind::Claude);
    turns.add(closed);
    closed->note_task("task-2", "t5");
    EXPECT_EQ(stop_background_task(turns, "y", "t5").error(), kNoInput);
    EXPECT_TRUE(codex.lines().empty());
}

// A clock that moves only when a slot is waited for, recording until when each wait may last.
struct FakeClock {
    std::mutex mutex;
    std::chrono::steady_clock::time_point at{std::chrono::hours(1)};
    std::vector<std::chrono::steady_clock::time_point> until;
    std::function<void()> on_wait;
    WaitClock clock() {
        return {[this] {
                    std::lock_guard lock(mutex);
                    return at;
                },
                [this](std::future<void>&, std::chrono::steady_clock::duration left) {
                    {
                        std::lock_guard lock(mutex);
                        until.push_back(at + left);
                        at += left / 3;
                    }
                    if (on_wait) on_wait();
                }};
    }
};

TEST_F(Subagents, UnansweredSubagentsWaitAgainstOneDeadline) {
    TestAgent claude("exec cat");
    live(claude, "c", t::AgentKind::Claude);
    FakeClock fake;
    const auto start = fake.at;
    wait_for_subagents(turns, "c", {"a", "b", "c"}, fake.clock());
    EXPECT_EQ(fake.until, std::vector(3, start + kSubagentWait));
    ASSERT_TRUE(morvellan_test::eventually([&] { return claude.lines().size() == 3; }));
    std::set<std::string> request_ids;
    for (std::size_t i = 0; i < 3; ++i) {
        const json::Value asked = line_json(claude.lines()[i]);
        EXPECT_EQ(asked["request"],
                  (json::Value{{"subtype", "background_tasks"}, {"tool_use_id", std::string(1, 'a' + i)}}));
        request_ids.insert(asked["request_id"].get<std::string>());
    }
    EXPECT_EQ(request_ids.size(), 3u);
}

TEST_F(Subagents, TheWaitEndsWhenTheAgentExitsDuringIt) {
    TestAgent claude("exec cat");
    live(claude, "c", t::AgentKind::Claude);
    FakeClock fake;
    fake.on_wait = [&] {
        claude.tree.signal_tree(SIGKILL);
        ASSERT_TRUE(claude.wait_exited());
    };
    wait_for_subagents(turns, "c", {"a", "b", "c"}, fake.clock());
    EXPECT_EQ(fake.until.size(), 1u);
}

TEST_F(Subagents, NoWaitWithoutAClaudeAgentThatRuns) {
    TestAgent codex("exec cat");
    live(codex, "x", t::AgentKind::Codex);
    TestAgent stopping("exec cat");
    live(stopping, "s", t::AgentKind::Claude)->cancelled = true;
    FakeClock fake;
    for (const char* chat : {"x", "s", "none"}) wait_for_subagents(turns, chat, {"a"}, fake.clock());
    // An agent whose input is closed is asked nothing and waited for never.
    auto closed = morvellan_test::bare_session(turns, "y", t::AgentKind::Claude);
    turns.add(closed);
    wait_for_subagents(turns, "y", {"a", "b"}, fake.clock());
    EXPECT_TRUE(fake.until.empty());
    EXPECT_TRUE(codex.lines().empty());
    EXPECT_TRUE(stopping.lines().empty());
}

TEST(SubagentsEntries, TheTwoSelectionsOfTheTurnsTasks) {
    output::ingest::TaskMap tasks;
    auto entry = [](std::uint64_t sequence, bool agent_reported, bool ended) {
        output::ingest::TaskEntry e;
        e.sequence = sequence;
        e.agent_reported = agent_reported;
        e.ended = ended;
        return e;
    };
    tasks["b"] = entry(2, false, false);
    tasks["a"] = entry(3, true, false);
    tasks["c"] = entry(1, false, true);
    tasks["d"] = entry(4, false, false);
    EXPECT_EQ(pending_entry_names(tasks), (std::vector<EntryName>{{2, "b"}, {4, "d"}}));
    EXPECT_EQ(pending_entry_names_b(tasks), (std::vector<EntryName>{{3, "a"}, {2, "b"}, {4, "d"}}));
}

}  // namespace
}  // namespace morvellan_server::orchestration::tasks::subagents
