#include "orchestration/output/ingest/read/turn_ends.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "orchestration/goal/state.h"
#include "orchestration/output/ingest/live_agent_fixture.h"
#include "orchestration/turn/process/timings.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/sqlite3_cli.h"

namespace morvellan_test {
namespace {

using ms::types::GoalStatus;

class TurnEnds : public LiveAgentTest {
protected:
    void make_kind(const std::string& id, Kind kind) {
        MV_ASSERT_OK(server().store->update_thread(id, [&](ms::types::Thread& t) { t.agent = kind; }));
    }
};

TEST_F(TurnEnds, CodexAnnouncesAnOpenShellCallAsABackgroundTaskBeforeItsInputCloses) {
    add_kind_chat("c", Kind::Codex);
    add_scripts({{tool_line("sh1", "Shell", "sleep 60"), tool_line("r1", "Read", "a.txt"), line("turnFinished"),
                  "wait-eof", "exit 0"}});
    MV_ASSERT_OK(start("c"));
    // The input closes at once (no hold): the agent ends by itself.
    ASSERT_TRUE(settled());
    EXPECT_EQ(shown("c"),
              (std::vector<std::string>{"messageStarted", "toolStarted", "toolStarted", "backgroundTaskStarted",
                                        "backgroundTaskEnded", "turnCompleted complete"}));
    const auto announced = events_of<out::BackgroundTaskStarted>("c");
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].task.toolId, "sh1");
    EXPECT_EQ(announced[0].task.kind, "command");
}

// Codex reports its turn's end and then takes its time to close: the reply completes at the report,
// what the closing process still writes is dropped, and the chat's next turn starts only once the
// old process is gone, ended after the kill grace when it does not close by itself.
TEST_F(TurnEnds, CodexTurnEndsAtItsReportAndTheNextTurnWaitsForTheClosingProcess) {
    struct Case {
        const char* name;
        bool closes;  // the old process ends by itself once let go; else it hangs
    } cases[] = {{"closes by itself", true}, {"never closes", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = c.closes ? "closes" : "hangs";
        auto timings = short_timings();
        if (c.closes) timings.kill_grace = std::chrono::minutes(10);
        process::ScopedTimings grace(timings);
        add_kind_chat(id, Kind::Codex);
        std::vector<std::string> closing{text_line("answer"), line("turnFinished"), "wait-eof", text_line("late"),
                                         line("turnFinished")};
        closing.push_back(c.closes ? "wait " + flag(id + "-go").string() : "hang");
        add_scripts({closing, {text_line("second"), line("turnFinished"), "wait-eof", "exit 0"}});
        std::atomic<int> alive_at_end{-1};  // whether the process still ran when its turn completed
        on_event_ = [&, id](const out::AgentEventPayload& payload) {
            if (payload.threadId != id || !std::holds_alternative<out::TurnCompleted>(payload.event)) return;
            if (alive_at_end.load() != -1) return;
            int alive = 0;
            with_entry(id, [&](runner::AgentSession& agent) { alive = agent.exited->load() ? 0 : 1; });
            alive_at_end.store(alive);
        };
        MV_ASSERT_OK(start(id));
        ASSERT_TRUE(wait_event(id, "turnCompleted")) << ::testing::PrintToString(shown(id));
        EXPECT_EQ(alive_at_end.load(), 1);
        pid_t old_pid = 0;
        ASSERT_TRUE(with_entry(id, [&](runner::AgentSession& agent) { old_pid = static_cast<pid_t>(agent.pid); }));
        EXPECT_FALSE(runner::is_turn_running(server().turns, id));

        // The next message meanwhile: its start waits for the old process.
        std::atomic<bool> old_gone{false};
        hold_start_ = [&] { old_gone.store(process_ended(old_pid)); };
        ms::Status next;
        std::thread starter([&] { next = start(id, "again"); });
        if (c.closes) {
            // The start has taken the closing agent out of the map and waits for it.
            EXPECT_TRUE(eventually([&] { return !server().turns.session(id) || launches().size() > 1; }));
            release(id + "-go");
        }
        starter.join();
        hold_start_ = nullptr;
        MV_EXPECT_OK(next);
        EXPECT_TRUE(old_gone.load());
        ASSERT_TRUE(settled());
        on_event_ = nullptr;
        EXPECT_EQ(shown(id),
                  (std::vector<std::string>{"messageStarted", "textDelta answer", "turnCompleted complete",
                                            "messageStarted", "textDelta second", "turnCompleted complete"}));
    }
}

TEST_F(TurnEnds, ARunningAgentTaskKeepsTheInputOpenUntilItsEndSchedulesTheClose) {
    add_kind_chat("c", Kind::Codex);
    add_scripts({{line("taskStarted", {{"taskId", "k1"}, {"toolId", "t1"}}), line("turnFinished"), text_line("still"),
                  "wait " + flag("go").string(), line("taskEnded", {{"taskId", "k1"}}), "wait-eof", "exit 0"}});
    MV_ASSERT_OK(start("c"));
    ASSERT_TRUE(wait_event("c", "textDelta"));
    EXPECT_TRUE(input_open("c")) << "the task runs";
    release("go");
    ASSERT_TRUE(settled());
    EXPECT_EQ(shown("c"), (std::vector<std::string>{"messageStarted", "backgroundTaskStarted", "textDelta still",
                                                    "backgroundTaskEnded", "turnCompleted complete"}));
}

TEST_F(TurnEnds, CodexWorkingOnAnActiveGoalHoldsItsInputUntilTheHoldPassesQuietly) {
    struct Case {
        const char* name;
        bool activity;  // the agent starts another turn right after
    } cases[] = {{"quiet", false}, {"an agent turn id", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = c.activity ? "busy" : "quiet";
        auto timings = short_timings();
        timings.input_hold = c.activity ? std::chrono::seconds(3) : std::chrono::milliseconds(50);
        process::ScopedTimings hold(timings);
        add_kind_chat(id, Kind::Codex);
        std::vector<std::string> script{line("goal", {{"objective", "ship it"}}), line("turnFinished")};
        if (c.activity) script.push_back(line("agentTurnId", {{"id", "turn-2"}}));
        script.push_back(text_line("mark"));
        script.insert(script.end(), {"wait-eof", "exit 0"});
        add_scripts({script});
        MV_ASSERT_OK(start(id));
        ASSERT_TRUE(wait_event(id, "textDelta"));
        if (c.activity) {
            // The close thread has woken and found the agent busy again (its count of threads
            // includes the waiting close thread until then).
            const std::size_t waiting = process::detached_running();
            ASSERT_TRUE(eventually([&] { return process::detached_running() < waiting; }));
            EXPECT_TRUE(input_open(id));
            runner::stop_turn(server().turns, id);
        }
        ASSERT_TRUE(settled());
        EXPECT_EQ(goals_shown(id), (std::vector<std::string>{"ship it active", "ship it paused"}));
        EXPECT_EQ(events_of<out::TurnCompleted>(id).back().status,
                  c.activity ? ms::types::MessageStatus::Cancelled : ms::types::MessageStatus::Complete);
    }
}

TEST_F(TurnEnds, GoalReportsPublishWhatChanged) {
    struct Case {
        const char* name;
        Kind kind;
        std::optional<ms::types::Goal> goal;
        std::vector<std::string> script;
        std::vector<std::string> checking;  // the events' kinds that are goalChecking
        std::vector<std::string> goals;
    } cases[] = {
        {"checking a paused goal, claude",
         Kind::Claude,
         goal_of("g", GoalStatus::Paused),
         {line("goalChecking")},
         {"goalChecking"},
         {"g complete"}},
        {"checking a paused goal, codex",
         Kind::Codex,
         goal_of("g", GoalStatus::Paused),
         {line("goalChecking")},
         {},
         {}},
        {"checking an active goal, codex",
         Kind::Codex,
         goal_of("g", GoalStatus::Active),
         {line("goalChecking")},
         {"goalChecking"},
         {"g paused"}},
        {"a clear without a goal", Kind::Codex, std::nullopt, {line("goalCleared")}, {}, {"none"}},
        {"the same objective again",
         Kind::Codex,
         goal_of("g", GoalStatus::Active),
         {line("goal", {{"objective", "g"}})},
         {},
         {"g paused"}},
        {"a check counted",
         Kind::Codex,
         goal_of("g", GoalStatus::Paused),
         {line("goalChecked")},
         {},
         {"g active", "g paused"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "c" + std::to_string(n++);
        add_kind_chat(id, c.kind, c.goal);
        auto script = c.script;
        script.push_back("exit 0");
        add_scripts({script});
        MV_ASSERT_OK(start(id));
        ASSERT_TRUE(settled());
        std::vector<std::string> checking;
        for (const auto& kind : shown(id))
            if (kind == "goalChecking") checking.push_back(kind);
        EXPECT_EQ(checking, c.checking);
        EXPECT_EQ(goals_shown(id), c.goals);
    }
}

TEST_F(TurnEnds, AGoalReportOnTheDismissedGoalIsIgnored) {
    add_kind_chat("c", Kind::Codex);
    MV_ASSERT_OK(server().store->set_app_state("dismissed-goal:c", "7:old aim"));
    add_scripts({{line("goal", {{"objective", "old aim"}}), line("goal", {{"objective", "new aim"}}), "exit 0"}});
    MV_ASSERT_OK(start("c"));
    ASSERT_TRUE(settled());
    EXPECT_EQ(goals_shown("c"), (std::vector<std::string>{"new aim active", "new aim paused"}));
}

TEST_F(TurnEnds, TheEndOfAStoppedTurnStopsTheGoalInTheAgentsSessionInTheKindsWords) {
    struct Case {
        Kind kind;
        GoalStatus status;
        bool archived;
        std::vector<std::string> sent;
    } cases[] = {
        {Kind::Claude, GoalStatus::Active, false, {"c0: /goal clear"}},
        {Kind::Claude, GoalStatus::Paused, false, {"c1: /goal clear"}},
        {Kind::Codex, GoalStatus::Active, false, {"c2: /goal clear"}},
        {Kind::Codex, GoalStatus::Paused, false, {}},
        {Kind::OpenCode, GoalStatus::Active, false, {"c4: Stop the current goal."}},
        {Kind::OpenCode, GoalStatus::Active, true, {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "c" + std::to_string(n++);
        SCOPED_TRACE(id);
        add_kind_chat(id, c.kind, goal_of("aim", c.status), "session-1");
        if (c.archived) {
            MV_ASSERT_OK(server().store->update_thread(id, [](ms::types::Thread& t) { t.archivedAt = 9; }));
        }
        add_scripts({{text_line("working"), "hang"}});
        MV_ASSERT_OK(start(id));
        ASSERT_TRUE(wait_event(id, "textDelta"));
        runner::stop_turn(server().turns, id);
        ASSERT_TRUE(settled());
        std::vector<std::string> sent_here;
        for (const auto& text : sent())
            if (text.starts_with(id + ":")) sent_here.push_back(text);
        EXPECT_EQ(sent_here, c.sent);
    }
}

TEST_F(TurnEnds, AClaudeGoalCheckedWithoutAVerdictIsHeldCompleteAndStopped) {
    add_kind_chat("c", Kind::Claude, goal_of("aim", GoalStatus::Active, 42), "session-1");
    add_scripts({{text_line("done"), line("goalChecking"), "exit 0"}});
    MV_ASSERT_OK(start("c"));
    ASSERT_TRUE(settled());
    EXPECT_EQ(goals_shown("c"), std::vector<std::string>{"aim complete"});
    EXPECT_EQ(server().store->get_app_state("held-goal:c"), std::optional<std::string>("42:aim"));
    EXPECT_EQ(sent(), std::vector<std::string>{"c: /goal clear"});
    EXPECT_EQ(stored("c").goal->status, GoalStatus::Complete);

    // The agent's session then reports the goal cleared: the held goal is forgotten, the chat keeps it.
    add_scripts({{line("goalCleared"), "exit 0"}});
    MV_ASSERT_OK(start("c"));
    ASSERT_TRUE(settled());
    EXPECT_EQ(goals_shown("c"), std::vector<std::string>{"aim complete"});
    EXPECT_EQ(server().store->get_app_state("held-goal:c"), std::optional<std::string>(""));
}

// Claude Code's transcript of the session, with one goal_status line for "aim".
void write_transcript(const std::string& session, const std::string& verdict) {
    const std::filesystem::path path =
        std::filesystem::path(std::getenv("HOME")) / ".claude" / "projects" / "-work" / (session + ".jsonl");
    std::filesystem::create_directories(path.parent_path());
    write_file(path, R"({"type":"user","message":{"content":"go"}})"
                     "\n"
                     R"({"type":"attachment","attachment":{"type":"goal_status",)" +
                         verdict +
                         R"(,"sentinel":true,"condition":"aim"}})"
                         "\n");
}

TEST_F(TurnEnds, TheSettlementFollowsTheKindTheRunsEndAndTheVerdict) {
    ScopedEnv no_config_variable("CLAUDE_CONFIG_DIR", std::nullopt);
    struct StandInAntigravity {
        ms::provider::turn::KindEntry saved = ms::provider::turn::entry(Kind::Antigravity);
        explicit StandInAntigravity(const ms::provider::turn::KindEntry& layer) {
            ms::provider::turn::install(Kind::Antigravity, layer);
        }
        ~StandInAntigravity() { ms::provider::turn::install(Kind::Antigravity, saved); }
    } antigravity(test_layer());
    struct Case {
        Kind kind;
        GoalStatus status;
        std::string run;                 // "session" when the chat has one, "checked", and how it ended
        const char* verdict;             // the transcript's, when there is one
        std::vector<std::string> shown;  // a paused Claude goal with a session shows again as its turn starts
        std::vector<std::string> sent;
    } cases[] = {
        {Kind::Antigravity, GoalStatus::Active, "session finished", nullptr, {"aim complete"}, {}},
        {Kind::Antigravity, GoalStatus::Active, "session error", nullptr, {"aim paused"}, {}},
        {Kind::Antigravity, GoalStatus::Active, "session stopped", nullptr, {"aim paused"}, {"Stop the current goal."}},
        {Kind::Codex, GoalStatus::Active, "session checked finished", nullptr, {"aim paused"}, {}},
        {Kind::Codex, GoalStatus::Paused, "session finished", nullptr, {}, {}},
        {Kind::OpenCode, GoalStatus::Active, "finished", nullptr, {"aim paused"}, {}},
        {Kind::Claude, GoalStatus::Active, "checked finished", nullptr, {"aim complete"}, {}},
        {Kind::Claude, GoalStatus::Active, "finished", nullptr, {"aim paused"}, {}},
        {Kind::Claude, GoalStatus::Active, "session checked error", nullptr, {"aim paused"}, {}},
        // Checked, no verdict: held complete, and cleared in the session.
        {Kind::Claude,
         GoalStatus::Paused,
         "session checked finished",
         "\"met\":false",
         {"aim paused", "aim complete"},
         {"/goal clear"}},
        {Kind::Claude, GoalStatus::Active, "session finished", "\"met\":false", {"aim paused"}, {}},
        {Kind::Claude, GoalStatus::Active, "session finished", "\"met\":true", {"aim complete"}, {}},
        {Kind::Claude,
         GoalStatus::Paused,
         "session checked finished",
         "\"met\":true",
         {"aim paused", "aim complete"},
         {}},
        {Kind::Claude,
         GoalStatus::Active,
         "session checked finished",
         "\"met\":false,\"failed\":true",
         {"aim blocked"},
         {}},
        {Kind::Claude, GoalStatus::Blocked, "session checked finished", nullptr, {}, {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "c" + std::to_string(n++);
        SCOPED_TRACE(id + ": " + ms::json::to_value(c.kind).get<std::string>() + " " +
                     ms::json::to_value(c.status).get<std::string>() + ", " + c.run);
        const std::string session = "s-" + id;
        const bool stopped = c.run.ends_with("stopped");
        add_kind_chat(id, c.kind, goal_of("aim", c.status),
                      c.run.starts_with("session") ? std::optional<std::string>(session) : std::nullopt);
        if (c.verdict) write_transcript(session, c.verdict);
        std::vector<std::string> script{text_line("working")};
        if (c.run.find("checked") != std::string::npos) script.push_back(line("goalChecking"));
        if (c.run.ends_with("error")) script.push_back(line("error", {{"text", "broke"}}));
        script.push_back(stopped ? "hang" : "exit 0");
        add_scripts({script});
        MV_ASSERT_OK(start(id));
        if (stopped) {
            ASSERT_TRUE(wait_event(id, "textDelta"));
            runner::stop_turn(server().turns, id);
        }
        ASSERT_TRUE(settled());
        EXPECT_EQ(goals_shown(id), c.shown);
        std::vector<std::string> sent_here;
        for (const auto& text : sent())
            if (text.starts_with(id + ": ")) sent_here.push_back(text.substr(id.size() + 2));
        EXPECT_EQ(sent_here, c.sent);
        const bool held = !c.sent.empty() && c.shown.back() == "aim complete";
        EXPECT_EQ(server().store->get_app_state("held-goal:" + id),
                  held ? std::optional<std::string>("5:aim") : std::nullopt);
    }
}

TEST_F(TurnEnds, AHeldGoalWhoseMarkerCannotBeWrittenIsStillCompleteAndStopped) {
    const std::filesystem::path home = std::getenv("HOME");
    const auto db = ms::Folders::create(home / ".config", home / ".local/share", home / ".cache").data / "morvellan.db";
    sqlite3_ok(db,
               "CREATE TRIGGER refuse_held BEFORE INSERT ON app_state WHEN NEW.key GLOB 'held-goal:*' "
               "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;");
    LogCapture log;
    add_kind_chat("c", Kind::Claude, goal_of("aim", GoalStatus::Active, 42), "session-1");
    add_scripts({{text_line("done"), line("goalChecking"), "exit 0"}});
    MV_ASSERT_OK(start("c"));
    ASSERT_TRUE(settled());
    EXPECT_NE(log.text().find("[warning] morvellan_server::orchestration::goal::run: failed to note a held goal: "),
              std::string::npos);
    EXPECT_EQ(goals_shown("c"), std::vector<std::string>{"aim complete"});
    EXPECT_EQ(sent(), std::vector<std::string>{"c: /goal clear"});
    EXPECT_EQ(server().store->get_app_state("held-goal:c"), std::nullopt);
}

TEST_F(TurnEnds, ClaudeWithAnErrorAndARunningTaskFinishesAtOnceWithTheError) {
    add_chat("c");
    add_scripts({{line("taskStarted", {{"taskId", "k1"}, {"toolId", "t1"}}), line("error", {{"text", "broke"}}),
                  line("turnFinished"), "wait-eof", "exit 0"}});
    MV_ASSERT_OK(start("c"));
    ASSERT_TRUE(wait_event("c", "turnCompleted"));
    EXPECT_EQ(shown("c"),
              (std::vector<std::string>{"messageStarted", "backgroundTaskStarted", "turnCompleted error broke"}));
    ASSERT_TRUE(eventually([&] { return idle("c"); }));
    ASSERT_TRUE(retire("c"));
}

}  // namespace
}  // namespace morvellan_test
