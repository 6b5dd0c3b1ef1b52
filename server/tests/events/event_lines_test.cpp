#include "events/event_lines.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/result_assert.h"
#include "support/test_dir.h"

namespace morvellan_server::events {
namespace {

namespace fs = std::filesystem;
namespace t = types;
using logging::level_word;
using logging::LogLevel;
using logging::thread_log::ThreadLog;

// One event and its line at debug and, where it differs, at trace; "" for no line.
struct Case {
    ServerEvent event;
    std::string debug;
    std::optional<std::string> trace;
};

t::Message user_message() {
    t::Message m;
    m.id = "u1";
    m.text = "h\xC3\xA9llo";  // five characters, six bytes
    m.status = t::MessageStatus::Complete;
    m.attachments = {t::Attachment{}, t::Attachment{}};
    return m;
}

t::ToolCall tool(std::string id, t::ToolStatus status, std::optional<std::string> parent) {
    t::ToolCall c;
    c.id = std::move(id);
    c.name = "Bash";
    c.summary = "ls -la";
    c.status = status;
    c.parent = std::move(parent);
    return c;
}

t::Approval approval(std::optional<types::PermissionKind> kind) {
    t::Approval a;
    a.id = "a1";
    a.title = "Run it";
    a.detail = "rm x";
    a.kind = kind;
    return a;
}

t::BackgroundTask task(t::BackgroundTaskStatus status) {
    t::BackgroundTask b;
    b.toolId = "t9";
    b.kind = "shell";
    b.status = status;
    return b;
}

std::vector<Case> cases() {
    const types::RuleRef rule{types::PermissionScope{}, std::nullopt};
    const std::string rule_text = types::debug_text(rule);
    t::Goal goal;
    goal.objective = "ship";
    goal.status = t::GoalStatus::UsageLimited;
    t::Goal checked = goal;
    checked.checks = 3;
    t::TurnChecks checks;
    checks.status = t::CheckStatus::TimedOut;
    checks.command = "make test";
    checks.durationMs = 12;
    t::Thread thread;
    thread.agent = t::AgentKind::OpenCode;
    thread.accessMode = t::AccessMode::AutoAcceptEdits;
    t::Message edited = user_message();
    edited.text = "abc";
    edited.role = t::Role::Assistant;
    edited.status = t::MessageStatus::Streaming;
    edited.attachments.clear();
    const std::string r = "[thread c1] [message r1] ";
    return {
        {MessageStarted{user_message()},
         "[info] [thread c1] [message u1] message started: from the person, Complete, 2 attachments: <5 chars>",
         "[info] [thread c1] [message u1] message started: from the person, Complete, 2 attachments: h\xC3\xA9llo"},
        {MessageStarted{edited},
         "[info] [thread c1] [message u1] message started: from the agent, Streaming, 0 attachments: <3 chars>",
         "[info] [thread c1] [message u1] message started: from the agent, Streaming, 0 attachments: abc"},
        {TextDelta{"r1", "x"}, "", ""},
        {Thinking{"r1", "x", 1, 2}, "", ""},
        {ToolStarted{"r1", tool("t1", t::ToolStatus::Running, "p1")},
         "[debug] " + r + "tool started: Bash t1 inside p1",
         "[debug] " + r + "tool started: Bash t1 inside p1: ls -la"},
        {ToolStarted{"r1", tool("t2", t::ToolStatus::Error, std::nullopt)}, "[warning] " + r + "tool started: Bash t2",
         "[warning] " + r + "tool started: Bash t2: ls -la"},
        {ToolFinished{"r1", "t1", true, std::nullopt}, "[warning] " + r + "tool failed: t1: no output", {}},
        {ToolFinished{"r1", "t1", true, "exit 2"}, "[warning] " + r + "tool failed: t1: exit 2", {}},
        {ToolFinished{"r1", "t1", false, "fine"}, "[debug] " + r + "tool finished: t1", {}},
        {PlanUpdated{"r1", {{"a", t::ToolStatus::Done}, {"b", t::ToolStatus::Running}, {"c", t::ToolStatus::Done}}},
         "[debug] " + r + "plan updated: 2 of 3 steps done",
         {}},
        {FileTouched{"r1", "src/a.c"}, "[debug] " + r + "file touched: src/a.c", {}},
        {ApprovalRequested{"r1", approval(types::PermissionKind::Command)},
         "[info] " + r + "approval requested: Run it (Some(Command), a1)",
         "[info] " + r + "approval requested: Run it (Some(Command), a1): rm x"},
        {ApprovalRequested{"r1", approval(std::nullopt)}, "[info] " + r + "approval requested: Run it (None, a1)",
         "[info] " + r + "approval requested: Run it (None, a1): rm x"},
        {ApprovalResolved{"r1", "a1", true, {}, rule, true},
         "[info] " + r + "approval resolved: a1 allowed by rule " + rule_text,
         {}},
        {ApprovalResolved{"r1", "a1", true, {}, {}, true},
         "[info] " + r + "approval resolved: a1 allowed automatically",
         {}},
        {ApprovalResolved{"r1", "a1", false, {}, rule, false},
         "[info] " + r + "approval resolved: a1 denied by the person, saving rule " + rule_text,
         {}},
        {ApprovalResolved{"r1", "a1", false, {}, {}, false},
         "[info] " + r + "approval resolved: a1 denied by the person",
         {}},
        {SecretResolved{"r1", "a1", t::SecretStatus::TimedOut},
         "[info] " + r + "secret request resolved: a1 TimedOut",
         {}},
        {GoalUpdated{}, "[info] [thread c1] goal: cleared", {}},
        {GoalUpdated{goal}, "[info] [thread c1] goal: UsageLimited, 0 unmet checks: <4 chars>",
         "[info] [thread c1] goal: UsageLimited, 0 unmet checks: ship"},
        {GoalUpdated{checked}, "[info] [thread c1] goal: UsageLimited, 3 unmet checks: <4 chars>",
         "[info] [thread c1] goal: UsageLimited, 3 unmet checks: ship"},
        {GoalChecking{"r1"}, "[info] " + r + "goal checking", {}},
        {Compacting{"r1"}, "[info] " + r + "compacting", {}},
        {Compacted{"r1", {}}, "[info] " + r + "compacted", {}},
        {Compacted{"r1", "summed"}, "[info] " + r + "compacted: <6 chars>", "[info] " + r + "compacted: summed"},
        {Retrying{"r1", "overloaded", 2, 5}, "[warning] " + r + "retrying: attempt 2 of 5: overloaded", {}},
        {SlashCommandsUpdated{{{"a", {}}, {"b", {}}}}, "[debug] [thread c1] slash commands: 2 commands", {}},
        {RoleChanged{}, "[info] [thread c1] custom agent: none", {}},
        {RoleChanged{"reviewer"}, "[info] [thread c1] custom agent: reviewer", {}},
        {ModelChanged{}, "[info] [thread c1] model: default", {}},
        {ModelChanged{"opus"}, "[info] [thread c1] model: opus", {}},
        {UsageReported{"r1", {10, 20, 30, 40, 50}},
         "[debug] " + r + "usage: input 10, cache read 20, cache write 30, output 40, context 50",
         {}},
        {PlanProposed{"r1", "1. do"}, "[info] " + r + "plan proposed: <5 chars>",
         "[info] " + r + "plan proposed: 1. do"},
        {MessageCutOff{"r1"}, "[info] " + r + "cut off by a steering message", {}},
        {Refused{"r1", {{}, "not allowed"}}, "[warning] " + r + "refused: no category: not allowed", {}},
        {Refused{"r1", {"cyber", "no"}}, "[warning] " + r + "refused: cyber: no", {}},
        {MessageQueued{"r1", true}, "[info] " + r + "message queued: queued", {}},
        {MessageQueued{"r1", false}, "[info] " + r + "message queued: sent from the queue", {}},
        {MessageSteered{"r1"}, "[info] " + r + "message steered", {}},
        {MessageRemoved{"r1"}, "[info] " + r + "message removed", {}},
        {MessageEdited{edited}, "[info] [thread c1] [message u1] message edited: <3 chars>",
         "[info] [thread c1] [message u1] message edited: abc"},
        {BackgroundTaskStarted{"r1", task(t::BackgroundTaskStatus::Running)},
         "[info] " + r + "background task started: shell Running (t9)",
         {}},
        {BackgroundTaskUpdated{"r1", task(t::BackgroundTaskStatus::Waiting)},
         "[debug] " + r + "background task: shell Waiting (t9)",
         {}},
        {BackgroundTaskEnded{"r1", task(t::BackgroundTaskStatus::Failed)},
         "[info] " + r + "background task ended: shell Failed (t9)",
         {}},
        {TurnRecorded{"r1", {"a", "b"}}, "[debug] " + r + "changes recorded", {}},
        {ChecksRecorded{"r1", checks}, "[info] " + r + "checks: TimedOut, make test in 12 ms", {}},
        {ChecksRecorded{"r1", t::TurnChecks{}}, "[info] " + r + "checks: Running, nothing to run in 0 ms", {}},
        {TurnCompleted{"r1", t::MessageStatus::Cancelled, "stopped"},
         "[warning] " + r + "reply ended: Cancelled: stopped",
         {}},
        {TurnCompleted{"r1", t::MessageStatus::Error, std::nullopt}, "[error] " + r + "reply ended: Error", {}},
        {TurnCompleted{"r1", t::MessageStatus::Complete, std::nullopt}, "[info] " + r + "reply ended: Complete", {}},
        {ThreadCreated{thread}, "[info] [thread c1] chat created: OpenCode, model default, AutoAcceptEdits access", {}},
        {ThreadDeleted{}, "[info] [thread c1] chat deleted", {}},
        {TitleUpdated{"New name"}, "[debug] [thread c1] title: New name", {}},
    };
}

std::vector<std::string> logged_lines(LogLevel level, const std::vector<Case>& table) {
    const fs::path folder = morvellan_test::test_dir() / "logs" / std::string(level_word(level));
    fs::create_directories(folder);
    ThreadLog log;
    EXPECT_TRUE(log.start(folder));
    log.set_level(level);
    EXPECT_TRUE(log.write_header("c1", "header"));
    for (const Case& c : table) log_event(log, "c1", c.event);
    log.flush();
    std::ifstream in(folder / "chat-c1.log", std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        // Past the time stamp of each entry; the header lines have none.
        if (line.size() > 24 && line.find(" [thread c1]") != std::string::npos) lines.push_back(line.substr(24));
    }
    return lines;
}

class EventLines : public ::testing::TestWithParam<LogLevel> {};

TEST_P(EventLines, EachKindHasItsLine) {
    const std::vector<Case> table = cases();
    std::vector<std::string> want;
    for (const Case& c : table) {
        const std::string& line = GetParam() == LogLevel::Trace && c.trace ? *c.trace : c.debug;
        if (!line.empty()) want.push_back(line);
    }
    EXPECT_EQ(logged_lines(GetParam(), table), want);
}

INSTANTIATE_TEST_SUITE_P(Levels, EventLines, ::testing::Values(LogLevel::Debug, LogLevel::Trace),
                         [](const auto& info) { return std::string(level_word(info.param)); });

TEST(EventLines, LevelsBelowTheLineAndOffWriteNothing) {
    const std::vector<Case> table = {{TitleUpdated{"x"}, "", {}}, {FileTouched{"r1", "a"}, "", {}}};
    EXPECT_TRUE(logged_lines(LogLevel::Info, table).empty());
    EXPECT_TRUE(logged_lines(LogLevel::Off, table).empty());
}

TEST(EventLines, TextOrLengthCountsCharacters) {
    EXPECT_EQ(text_or_length(false, ""), "<0 chars>");
    EXPECT_EQ(text_or_length(false, "\xF0\x9F\x98\x80x"), "<2 chars>");
    EXPECT_EQ(text_or_length(true, "\xF0\x9F\x98\x80x"), "\xF0\x9F\x98\x80x");
    // A stray byte counts as one character, as the renderer walks it.
    EXPECT_EQ(text_or_length(false, "a\xFF"), "<2 chars>");
}

}  // namespace
}  // namespace morvellan_server::events
