#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "json/codec.h"
#include "orchestration/output/stream.h"

namespace morvellan_server::orchestration::output::stream {
namespace {

namespace t = types;

// A user message "u1" and the streaming reply "r1" after it.
t::Thread small_chat() {
    t::Thread chat;
    chat.id = "c1";
    chat.title = "Chat";
    t::Message user;
    user.id = "u1";
    user.text = "go";
    user.status = t::MessageStatus::Complete;
    t::Message reply;
    reply.id = "r1";
    reply.role = t::Role::Assistant;
    chat.messages = {user, reply};
    return chat;
}

t::Message& reply(t::Thread& chat) { return chat.messages.edit(1); }

t::ToolCall tool(std::string id, t::ToolStatus status = t::ToolStatus::Running) {
    t::ToolCall call;
    call.id = std::move(id);
    call.name = "Bash";
    call.status = status;
    call.output = "old";
    return call;
}

t::Approval approval(std::string id, bool with_secret = false) {
    t::Approval a;
    a.id = std::move(id);
    a.title = "Run";
    if (with_secret) a.secret = t::Secret{};
    return a;
}

t::BackgroundTask task(std::string tool_id, t::BackgroundTaskStatus status) {
    t::BackgroundTask b;
    b.toolId = std::move(tool_id);
    b.kind = "shell";
    b.status = status;
    return b;
}

// Each event is applied at now = 100, 101, ...; `want` changes the small chat into what must come out.
struct Case {
    const char* name;
    std::vector<events::ServerEvent> events;
    std::function<void(t::Thread&)> want;
    friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

std::vector<Case> cases() {
    using TP = t::ThinkingPart;
    t::Message other;
    other.id = "n1";
    t::Message edited = small_chat().messages[0];
    edited.text = "edited";
    t::Goal goal;
    goal.objective = "ship";
    t::Refusal refusal{"cyber", "no"};
    t::TurnChecks checks;
    checks.status = t::CheckStatus::Failed;
    return {
        {"message started once per id",
         {events::MessageStarted{other}, events::MessageStarted{other}},
         [=](t::Thread& c) { c.messages.push_back(other); }},
        {"message edited replaces by id",
         {events::MessageEdited{edited}},
         [=](t::Thread& c) { c.messages.edit(0) = edited; }},
        {"message edited for no message", {events::MessageEdited{other}}, [](t::Thread&) {}},
        {"message removed by id, unknown id nothing",
         {events::MessageStarted{other}, events::MessageRemoved{"u1"}, events::MessageRemoved{"zz"}},
         [=](t::Thread& c) {
             c.messages = {c.messages[1], other};
         }},
        {"goal set then cleared", {events::GoalUpdated{goal}, events::GoalUpdated{}}, [](t::Thread&) {}},
        {"goal set", {events::GoalUpdated{goal}}, [=](t::Thread& c) { c.goal = goal; }},
        {"slash commands replaced",
         {events::SlashCommandsUpdated{{{"a", {}}}}, events::SlashCommandsUpdated{{{"b", "B"}}}},
         [](t::Thread& c) {
             c.slashCommands = {{"b", "B"}};
         }},
        {"role set and cleared, model set",
         {events::RoleChanged{"rev"}, events::RoleChanged{}, events::ModelChanged{"opus"}},
         [](t::Thread& c) { c.model = "opus"; }},
        {"title", {events::TitleUpdated{"T"}}, [](t::Thread& c) { c.title = "T"; }},
        {"chat created and deleted change nothing",
         {events::ThreadCreated{small_chat()}, events::ThreadDeleted{}},
         [](t::Thread&) {}},
        {"text closes open reasoning and extends its part",
         {events::Thinking{"r1", "hm", std::nullopt, std::nullopt}, events::Thinking{"r1", "m", 1, 2},
          events::TextDelta{"r1", "a"}, events::TextDelta{"r1", "b"}},
         [](t::Thread& c) {
             reply(c).text = "ab";
             reply(c).parts = {TP{"hmm", 100, 102}, t::TextPart{"ab"}};
         }},
        {"closed reasoning block keeps its times",
         {events::Thinking{"r1", "x", 5, 9}, events::Thinking{"r1", "y", std::nullopt, std::nullopt}},
         [](t::Thread& c) {
             reply(c).parts = {TP{"x", 5, 9}, TP{"y", 101, std::nullopt}};
         }},
        {"tool started closes reasoning; finished without output clears it",
         {events::Thinking{"r1", "x", std::nullopt, std::nullopt}, events::ToolStarted{"r1", tool("t1")},
          events::ToolFinished{"r1", "t1", true, std::nullopt}, events::ToolFinished{"r1", "nope", false, "x"}},
         [](t::Thread& c) {
             reply(c).parts = {TP{"x", 100, 101}, t::ToolPart{"t1"}};
             t::ToolCall done = tool("t1", t::ToolStatus::Error);
             done.output.reset();
             done.endedAt = 102;
             reply(c).tools = {done};
         }},
        {"plan replaced, files once each",
         {events::PlanUpdated{"r1", {{"a", t::ToolStatus::Done}}}, events::FileTouched{"r1", "a.c"},
          events::FileTouched{"r1", "b.c"}, events::FileTouched{"r1", "a.c"}},
         [](t::Thread& c) {
             reply(c).plan = {{"a", t::ToolStatus::Done}};
             reply(c).files = {"a.c", "b.c"};
         }},
        {"approval requested then resolved by rule",
         {events::ApprovalRequested{"r1", approval("a1")},
          events::ApprovalResolved{"r1", "a1", true, t::Answers{{"q", {"y"}}}, settings::RuleRef{{}, "r"}, true},
          events::ApprovalResolved{"r1", "zz", true, {}, {}, false}},
         [](t::Thread& c) {
             t::Approval a = approval("a1");
             a.status = t::ApprovalStatus::Allowed;
             a.answers = {{"q", {"y"}}};
             a.rule = settings::RuleRef{{}, "r"};
             a.auto_ = true;
             reply(c).approvals = {a};
             reply(c).parts = {t::ApprovalPart{"a1"}};
         }},
        {"secret declined denies and marks the secret",
         {events::ApprovalRequested{"r1", approval("a1", true)},
          events::SecretResolved{"r1", "a1", t::SecretStatus::Declined}},
         [](t::Thread& c) {
             t::Approval a = approval("a1", true);
             a.status = t::ApprovalStatus::Denied;
             a.secret->status = t::SecretStatus::Declined;
             reply(c).approvals = {a};
             reply(c).parts = {t::ApprovalPart{"a1"}};
         }},
        {"two compacting make one part, compacted fills it",
         {events::Compacting{"r1"}, events::Compacting{"r1"}, events::Compacted{"r1", "sum"}},
         [](t::Thread& c) { reply(c).parts = {t::CompactionPart{"sum"}}; }},
        {"usage, plan proposed, cut off, refusal",
         {events::UsageReported{"r1", {1, 2, 3, 4, 5}}, events::PlanProposed{"r1", "plan"}, events::MessageCutOff{"r1"},
          events::Refused{"r1", refusal}},
         [=](t::Thread& c) {
             reply(c).usage = t::TokenUsage{1, 2, 3, 4, 5};
             reply(c).parts = {t::PlanPart{"plan"}};
             reply(c).cutOff = true;
             reply(c).refusal = refusal;
         }},
        {"steered then queued",
         {events::MessageSteered{"u1"}, events::MessageQueued{"u1", true}},
         [](t::Thread& c) { c.messages.edit(0).queued = true; }},
        {"queued then steered",
         {events::MessageQueued{"u1", true}, events::MessageSteered{"u1"}},
         [](t::Thread& c) { c.messages.edit(0).steer = true; }},
        {"background tasks keyed by tool id",
         {events::BackgroundTaskStarted{"r1", task("t1", t::BackgroundTaskStatus::Running)},
          events::BackgroundTaskEnded{"r1", task("t2", t::BackgroundTaskStatus::Done)},
          events::BackgroundTaskUpdated{"r1", task("t1", t::BackgroundTaskStatus::Waiting)}},
         [](t::Thread& c) {
             reply(c).background = {task("t1", t::BackgroundTaskStatus::Waiting),
                                    task("t2", t::BackgroundTaskStatus::Done)};
         }},
        {"trees and checks",
         {events::TurnRecorded{"r1", {"a", "b"}}, events::ChecksRecorded{"r1", checks}},
         [=](t::Thread& c) {
             reply(c).turn = t::TurnTrees{"a", "b"};
             reply(c).checks = checks;
         }},
        {"goal checking, retrying and unknown messages change nothing",
         {events::GoalChecking{"r1"}, events::Retrying{"r1", "busy", 1, 3}, events::TextDelta{"zz", "x"},
          events::Compacted{"r1", "s"}},
         [](t::Thread&) {}},
        {"turn completed ends what runs and waits",
         {events::Thinking{"r1", "x", std::nullopt, std::nullopt}, events::ToolStarted{"r1", tool("t1")},
          events::ToolStarted{"r1", tool("t2", t::ToolStatus::Error)},
          events::ApprovalRequested{"r1", approval("a1", true)}, events::ApprovalRequested{"r1", approval("a2")},
          events::ApprovalResolved{"r1", "a2", true, {}, {}, false},
          events::PlanUpdated{"r1", {{"a", t::ToolStatus::Running}, {"b", t::ToolStatus::Done}}},
          events::TurnCompleted{"r1", t::MessageStatus::Complete, std::nullopt}},
         [](t::Thread& c) {
             t::Message& r = reply(c);
             r.parts = {TP{"x", 100, 101}, t::ToolPart{"t1"}, t::ToolPart{"t2"}, t::ApprovalPart{"a1"},
                        t::ApprovalPart{"a2"}};
             t::ToolCall t1 = tool("t1", t::ToolStatus::Done);
             t1.endedAt = 107;
             r.tools = {t1, tool("t2", t::ToolStatus::Error)};
             t::Approval a1 = approval("a1", true);
             a1.status = t::ApprovalStatus::Denied;
             a1.secret->status = t::SecretStatus::Cancelled;
             t::Approval a2 = approval("a2");
             a2.status = t::ApprovalStatus::Allowed;
             r.approvals = {a1, a2};
             r.plan = {{"a", t::ToolStatus::Pending}, {"b", t::ToolStatus::Done}};
             r.status = t::MessageStatus::Complete;
             r.finishedAt = 107;
         }},
        {"turn cancelled with an error ends running tools in error",
         {events::ToolStarted{"r1", tool("t1")}, events::TurnCompleted{"r1", t::MessageStatus::Cancelled, "stopped"}},
         [](t::Thread& c) {
             t::ToolCall t1 = tool("t1", t::ToolStatus::Error);
             t1.endedAt = 101;
             reply(c).tools = {t1};
             reply(c).parts = {t::ToolPart{"t1"}};
             reply(c).status = t::MessageStatus::Cancelled;
             reply(c).error = "stopped";
             reply(c).finishedAt = 101;
         }},
    };
}

class ApplyToThread : public ::testing::TestWithParam<Case> {};

TEST_P(ApplyToThread, ChangesWhatTheKindSays) {
    t::Thread chat = small_chat();
    std::uint64_t now = 100;
    for (const events::ServerEvent& e : GetParam().events) apply_to_thread(chat, e, now++);
    t::Thread want = small_chat();
    GetParam().want(want);
    EXPECT_EQ(json::to_text(chat), json::to_text(want));
    EXPECT_EQ(chat.messages[1].background, want.messages[1].background);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ApplyToThread, ::testing::ValuesIn(cases()), [](const auto& info) {
    std::string name = info.param.name;
    for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return name;
});

TEST(EndRunningTools, OnlyRunningCallsEnd) {
    std::vector<t::ToolCall> tools = {tool("a"), tool("b", t::ToolStatus::Done), tool("c", t::ToolStatus::Pending)};
    end_running_tools(tools, t::ToolStatus::Error);
    EXPECT_EQ(tools[0].status, t::ToolStatus::Error);
    EXPECT_TRUE(tools[0].endedAt);
    EXPECT_EQ(tools[1], tool("b", t::ToolStatus::Done));
    EXPECT_EQ(tools[2], tool("c", t::ToolStatus::Pending));
}

}  // namespace
}  // namespace morvellan_server::orchestration::output::stream
