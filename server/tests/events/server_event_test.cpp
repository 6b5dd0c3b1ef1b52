#include "events/server_event.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "json/codec.h"
#include "support/record_cases.h"

namespace morvellan_server::events {
namespace {

namespace t = types;

t::Message message() {
    t::Message m;
    m.id = "m1";
    m.text = "hi";
    return m;
}

std::string text_of(const auto& record) { return json::to_text(record); }

struct Golden {
    ServerEvent event;
    std::string json;
};

std::vector<Golden> goldens() {
    t::ToolCall tool;
    tool.id = "t1";
    tool.name = "Bash";
    t::Approval approval;
    approval.id = "a1";
    approval.title = "Run";
    t::Goal goal;
    goal.objective = "ship";
    t::BackgroundTask task;
    task.toolId = "t9";
    task.kind = "shell";
    t::TurnChecks checks;
    checks.status = t::CheckStatus::Passed;
    t::Thread thread;
    thread.id = "c1";
    const types::RuleRef rule{types::PermissionScope{}, std::string("r1")};
    const std::string m = text_of(message());
    return {
        {MessageStarted{message()}, R"({"type":"messageStarted","message":)" + m + "}"},
        {TextDelta{"m1", "a\"b"}, R"({"type":"textDelta","messageId":"m1","text":"a\"b"})"},
        {Thinking{"m1", "x", {}, {}}, R"({"type":"thinking","messageId":"m1","text":"x"})"},
        {Thinking{"m1", "x", 5, 9}, R"({"type":"thinking","messageId":"m1","text":"x","startedAt":5,"endedAt":9})"},
        {ToolStarted{"m1", tool}, R"({"type":"toolStarted","messageId":"m1","tool":)" + text_of(tool) + "}"},
        {ToolFinished{"m1", "t1", false, {}},
         R"({"type":"toolFinished","messageId":"m1","toolId":"t1","isError":false})"},
        {ToolFinished{"m1", "t1", true, "boom"},
         R"({"type":"toolFinished","messageId":"m1","toolId":"t1","isError":true,"output":"boom"})"},
        {PlanUpdated{"m1", {t::PlanStep{"a", t::ToolStatus::Running}}},
         R"({"type":"planUpdated","messageId":"m1","steps":[{"text":"a","status":"running"}]})"},
        {FileTouched{"m1", "src/a.c"}, R"({"type":"fileTouched","messageId":"m1","path":"src/a.c"})"},
        {ApprovalRequested{"m1", approval},
         R"({"type":"approvalRequested","messageId":"m1","approval":)" + text_of(approval) + "}"},
        {ApprovalResolved{"m1", "a1", false, {}, {}, false},
         R"({"type":"approvalResolved","messageId":"m1","approvalId":"a1","allowed":false})"},
        {ApprovalResolved{"m1", "a1", true, t::Answers{{"q", {"yes"}}}, rule, true},
         R"({"type":"approvalResolved","messageId":"m1","approvalId":"a1","allowed":true,"answers":{"q":["yes"]},)"
         R"("rule":)" +
             text_of(rule) + R"(,"auto":true})"},
        {SecretResolved{"m1", "a1", t::SecretStatus::TimedOut},
         R"({"type":"secretResolved","messageId":"m1","approvalId":"a1","status":"timedOut"})"},
        {GoalUpdated{goal}, R"({"type":"goalUpdated","goal":)" + text_of(goal) + "}"},
        {GoalUpdated{}, R"({"type":"goalUpdated","goal":null})"},
        {GoalChecking{"m1"}, R"({"type":"goalChecking","messageId":"m1"})"},
        {Compacting{"m1"}, R"({"type":"compacting","messageId":"m1"})"},
        {Compacted{"m1", {}}, R"({"type":"compacted","messageId":"m1","summary":null})"},
        {Compacted{"m1", "short"}, R"({"type":"compacted","messageId":"m1","summary":"short"})"},
        {Retrying{"m1", "overloaded", 2, 4294967295u},
         R"({"type":"retrying","messageId":"m1","reason":"overloaded","attempt":2,"maxAttempts":4294967295})"},
        {SlashCommandsUpdated{{t::ProviderSlashCommand{"review", {}}}},
         R"({"type":"slashCommandsUpdated","commands":[)" + text_of(t::ProviderSlashCommand{"review", {}}) + "]}"},
        {RoleChanged{}, R"({"type":"roleChanged","role":null})"},
        {RoleChanged{"reviewer"}, R"({"type":"roleChanged","role":"reviewer"})"},
        {ModelChanged{}, R"({"type":"modelChanged","model":null})"},
        {UsageReported{"m1", t::TokenUsage{1, 2, 3, 4, 5}},
         R"({"type":"usage","messageId":"m1","usage":)" + text_of(t::TokenUsage{1, 2, 3, 4, 5}) + "}"},
        {PlanProposed{"m1", "1. do"}, R"({"type":"planProposed","messageId":"m1","text":"1. do"})"},
        {MessageCutOff{"m1"}, R"({"type":"messageCutOff","messageId":"m1"})"},
        {Refused{"m1", t::Refusal{{}, "no"}},
         R"({"type":"refused","messageId":"m1","refusal":)" + text_of(t::Refusal{{}, "no"}) + "}"},
        {MessageQueued{"m1", true}, R"({"type":"messageQueued","messageId":"m1","queued":true})"},
        {MessageSteered{"m1"}, R"({"type":"messageSteered","messageId":"m1"})"},
        {MessageRemoved{"m1"}, R"({"type":"messageRemoved","messageId":"m1"})"},
        {MessageEdited{message()}, R"({"type":"messageEdited","message":)" + m + "}"},
        {BackgroundTaskStarted{"m1", task},
         R"({"type":"backgroundTaskStarted","messageId":"m1","task":)" + text_of(task) + "}"},
        {BackgroundTaskUpdated{"m1", task},
         R"({"type":"backgroundTaskUpdated","messageId":"m1","task":)" + text_of(task) + "}"},
        {BackgroundTaskEnded{"m1", task},
         R"({"type":"backgroundTaskEnded","messageId":"m1","task":)" + text_of(task) + "}"},
        {TurnRecorded{"m1", t::TurnTrees{"aa", "bb"}},
         R"({"type":"turnRecorded","messageId":"m1","turn":{"before":"aa","after":"bb"}})"},
        {ChecksRecorded{"m1", checks},
         R"({"type":"checksRecorded","messageId":"m1","checks":)" + text_of(checks) + "}"},
        {TurnCompleted{"m1", t::MessageStatus::Cancelled, {}},
         R"({"type":"turnCompleted","messageId":"m1","status":"cancelled","error":null})"},
        {TurnCompleted{"m1", t::MessageStatus::Error, "exit 1"},
         R"({"type":"turnCompleted","messageId":"m1","status":"error","error":"exit 1"})"},
        {ThreadCreated{thread}, R"({"type":"threadCreated","thread":)" + text_of(thread) + "}"},
        {ThreadDeleted{}, R"({"type":"threadDeleted"})"},
        {TitleUpdated{"New"}, R"({"type":"titleUpdated","title":"New"})"},
    };
}

TEST(ServerEvent, EachKindHasItsGoldenFormAndReadsBack) {
    std::vector<bool> seen(std::variant_size_v<ServerEvent>);
    for (const Golden& g : goldens()) {
        SCOPED_TRACE(std::string(type_of(g.event)));
        seen[g.event.index()] = true;
        EXPECT_TRUE(morvellan_test::golden(g.event, g.json));
    }
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "no golden for kind " << i;
}

TEST(ServerEvent, PayloadNamesTheChatBeforeTheEvent) {
    const AgentEventPayload payload{"c1", ThreadDeleted{}};
    EXPECT_TRUE(morvellan_test::golden(payload, R"({"threadId":"c1","event":{"type":"threadDeleted"}})"));
}

// Members that are null when absent must be there on reading too; unknown kinds are refused.
TEST(ServerEvent, ReadingRefusesWhatTheFormDoesNotAllow) {
    EXPECT_FALSE(json::from_text<ServerEvent>(R"({"type":"textDeltas","messageId":"m","text":""})"));
    EXPECT_FALSE(json::from_text<ServerEvent>(R"({"type":"textDelta","messageId":"m"})"));
    EXPECT_FALSE(json::from_text<ServerEvent>(R"({"type":"retrying","messageId":"m","reason":"r","attempt":-1,)"
                                              R"("maxAttempts":1})"));
    EXPECT_FALSE(json::from_text<ServerEvent>(R"({"type":"retrying","messageId":"m","reason":"r","attempt":4294967296,)"
                                              R"("maxAttempts":1})"));
    EXPECT_FALSE(
        json::from_text<ServerEvent>(R"({"type":"turnCompleted","messageId":"m","status":"done","error":null})"));
}

TEST(ServerEvent, MessageIdOfNamesTheMessageOrNone) {
    EXPECT_EQ(message_id_of(MessageEdited{message()}), "m1");
    EXPECT_EQ(message_id_of(Compacting{"m7"}), "m7");
    EXPECT_EQ(message_id_of(TitleUpdated{"x"}), std::nullopt);
    EXPECT_EQ(message_id_of(GoalUpdated{}), std::nullopt);
}

}  // namespace
}  // namespace morvellan_server::events
