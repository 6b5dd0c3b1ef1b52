#include "orchestration/approvals/approvals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "orchestration/approvals/approval_fixture.h"
#include "orchestration/turn/runner/stop.h"
#include "provider/claude/input/input.h"
#include "provider/codex/input.h"
#include "provider/turn/kinds.h"

namespace morvellan_test {
namespace {

using ms::types::ApprovalStatus;
using Kind = ms::types::AgentKind;

std::vector<std::string> script_with(std::vector<std::string> middle) {
    std::vector<std::string> steps{"read-input"};
    for (auto& step : middle) steps.push_back(std::move(step));
    for (const char* end : {"wait-eof", "exit 0"}) steps.emplace_back(end);
    return steps;
}

std::string out(const ms::json::Value& line) { return "out " + line.dump(); }

class ApprovalFromOutput : public ApprovalTest {};

TEST_F(ApprovalFromOutput, APassingCheckIsAllowedWithoutACard) {
    add_chat("c");
    add_scripts({script_with({out({{"t", "check"}, {"key", "k1"}, {"kind", "command"}, {"items", {"ls -la"}}}),
                              save_step(), line("turnFinished")})});
    MV_ASSERT_OK(start("c"));
    EXPECT_EQ(answers_seen(1), std::vector<std::string>{R"(allow "k1")"});
    ASSERT_TRUE(wait_event("c", "turnCompleted"));
    EXPECT_TRUE(events_of<out::ApprovalRequested>("c").empty());
    ASSERT_TRUE(retire("c"));
}

TEST_F(ApprovalFromOutput, AnAskedCheckWaitsAfterTheTextAndTheUsersYesReachesTheAgentOnce) {
    add_chat("c");
    add_scripts({script_with({text_line("before"),
                              out({{"t", "check"}, {"key", "k1"}, {"kind", "command"}, {"items", {"make all"}}}),
                              save_step(), line("turnFinished")})});
    MV_ASSERT_OK(start("c"));
    ASSERT_TRUE(wait_event("c", "approvalRequested"));
    EXPECT_EQ(shown("c"), (std::vector<std::string>{"messageStarted", "textDelta before", "approvalRequested"}));
    const auto asked = events_of<out::ApprovalRequested>("c").at(0);
    EXPECT_EQ(asked.approval.status, ApprovalStatus::Pending);
    EXPECT_EQ(asked.approval.kind, PermissionKind::Command);
    EXPECT_FALSE(asked.approval.suggestions.empty());
    EXPECT_EQ(asked.approval.id.size(), 36u);
    // Stored before the card was shown: the reply holds the text, then the card.
    const auto reply = stored("c").messages.back();
    EXPECT_EQ(reply.text, "before");
    ASSERT_EQ(reply.approvals.size(), 1u);

    ms::types::Answers answers{{"q", {"a"}}};
    MV_ASSERT_OK(server().respond_approval("c", asked.approval.id, true, answers, std::nullopt));
    EXPECT_EQ(answers_seen(1), std::vector<std::string>{R"(allow "k1" {"q":["a"]})"});
    const auto resolved = events_of<out::ApprovalResolved>("c");
    ASSERT_EQ(resolved.size(), 1u);
    EXPECT_EQ(resolved[0].messageId, asked.messageId);
    EXPECT_TRUE(resolved[0].allowed);
    EXPECT_FALSE(resolved[0].auto_);
    EXPECT_EQ(stored_approval("c", asked.approval.id)->status, ApprovalStatus::Allowed);
    // A second answer finds nothing to answer.
    const auto again = server().respond_approval("c", asked.approval.id, false, {}, std::nullopt);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), approvals::kAlreadyAnswered);
    EXPECT_EQ(events_of<out::ApprovalResolved>("c").size(), 1u);
    ASSERT_TRUE(wait_event("c", "turnCompleted"));
    ASSERT_TRUE(retire("c"));
    EXPECT_EQ(answers_seen(1).size(), 1u);
}

TEST_F(ApprovalFromOutput, RulesDecideAtOnceWithADecidedCard) {
    add_chat("c");
    add_scripts({script_with(
        {out(ask("k1", "rm -rf x")), save_step(), out(ask("k2", "ls")), save_step(), line("turnFinished")})});
    MV_ASSERT_OK(start("c"));
    EXPECT_EQ(answers_seen(2), (std::vector<std::string>{R"(deny "k1")", R"(allow "k2")"}));
    ASSERT_TRUE(wait_event("c", "turnCompleted"));
    const auto asked = events_of<out::ApprovalRequested>("c");
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].approval.status, ApprovalStatus::Denied);
    EXPECT_TRUE(asked[0].approval.auto_);
    ASSERT_TRUE(asked[0].approval.rule);
    EXPECT_EQ(asked[0].approval.rule->ruleId, "d1");
    EXPECT_EQ(asked[1].approval.status, ApprovalStatus::Allowed);
    EXPECT_EQ(asked[1].approval.rule->ruleId, "l1");
    EXPECT_TRUE(events_of<out::ApprovalResolved>("c").empty());
    ASSERT_TRUE(retire("c"));
}

TEST_F(ApprovalFromOutput, QuestionsAlwaysWaitAndTwoRequestsGetTwoCards) {
    add_chat("c");
    add_scripts({script_with({out(ask("k1", std::nullopt, {"q1"})), out(ask("k2", std::nullopt, {"q2"})),
                              "wait " + flag("go").string(), line("turnFinished")})});
    MV_ASSERT_OK(start("c"));
    ASSERT_TRUE(wait_recorded([&] { return events_of<out::ApprovalRequested>("c").size() == 2; }));
    const auto asked = events_of<out::ApprovalRequested>("c");
    EXPECT_NE(asked[0].approval.id, asked[1].approval.id);
    for (const auto& a : asked) {
        EXPECT_EQ(a.approval.status, ApprovalStatus::Pending);
        EXPECT_FALSE(a.approval.kind);
        EXPECT_TRUE(a.approval.suggestions.empty());
    }
    ASSERT_TRUE(with_entry("c", [](runner::AgentSession& agent) { EXPECT_EQ(agent.pending_approvals().size(), 2u); }));
    release("go");
    ASSERT_TRUE(wait_event("c", "turnCompleted"));
    ASSERT_TRUE(retire("c"));
}

TEST_F(ApprovalFromOutput, AYesThroughTheHookAnswersTheSameCallOnce) {
    add_chat("c");
    server().turns.allow_hook_call("c", {.resources = {"make all"}, .kind = PermissionKind::Command});
    add_scripts({script_with({out(ask("k1", "make all")), save_step(), out(ask("k2", "make all")),
                              "wait " + flag("go").string(), line("turnFinished")})});
    MV_ASSERT_OK(start("c"));
    EXPECT_EQ(answers_seen(1), std::vector<std::string>{R"(allow "k1")"});
    ASSERT_TRUE(wait_event("c", "approvalRequested"));
    const auto asked = events_of<out::ApprovalRequested>("c");
    ASSERT_EQ(asked.size(), 1u) << "the first was answered from the hook's yes";
    EXPECT_EQ(asked[0].approval.status, ApprovalStatus::Pending);
    release("go");
    ASSERT_TRUE(wait_event("c", "turnCompleted"));
    EXPECT_TRUE(server().turns.hook_allowed("c").empty()) << "the turn's end drops the list";
    ASSERT_TRUE(retire("c"));
}

TEST(ApprovalAnswerLine, EachKindsEntryAnswers) {
    const ms::json::Value claude_key{{"input", {{"command", "ls"}}}, {"request_id", "r1"}};
    const ms::json::Value codex_key{{"id", 7}, {"method", "item/commandExecution/requestApproval"}};
    for (Kind kind : {Kind::Claude, Kind::Codex, Kind::Antigravity})
        ms::provider::turn::install(kind, ms::provider::turn::kind_entry(kind));
    const std::string allow = approvals::answer_line(Kind::Claude, claude_key, true, {});
    EXPECT_EQ(allow, ms::provider::claude::input::permission_response(
                         claude_key, ms::provider::claude::input::Decision::Allow, {}));
    EXPECT_NE(allow.find(R"("request_id":"r1")"), std::string::npos) << allow;
    EXPECT_EQ(approvals::answer_line(Kind::Codex, codex_key, false, {}),
              ms::provider::codex::input::answer_request(codex_key, false, {}));
    EXPECT_EQ(approvals::answer_line(Kind::Antigravity, ms::json::Value::object(), true, {}), "");
}

class ApprovalAnswers : public ApprovalTest {
protected:
    // A stored chat whose reply holds pending cards and no agent runs.
    void add_waiting_chat(const std::string& id) {
        add_chat(id);
        MV_EXPECT_OK(server().store->update_thread(id, [&](ms::types::Thread& t) {
            ms::types::Message reply;
            reply.id = id + "-a1";
            reply.role = ms::types::Role::Assistant;
            reply.createdAt = 1001;
            ms::types::Approval questions;
            questions.id = "ap-q";
            questions.title = "Question";
            questions.questions = {
                {.id = "q1", .header = "", .question = "First?", .options = {}, .multiSelect = false},
                {.id = "q2", .header = "", .question = "  Second? ", .options = {}, .multiSelect = false}};
            ms::types::Approval secret;
            secret.id = "ap-s";
            secret.secret = ms::types::Secret{};
            ms::types::Approval plain;
            plain.id = "ap-p";
            reply.approvals = {questions, secret, plain};
            t.messages.push_back(reply);
        }));
    }
};

TEST_F(ApprovalAnswers, TheChatRoadSendsAnsweredQuestionsAndRecordsTheCard) {
    add_waiting_chat("c");
    const ms::types::Answers answers{{"q1", {}}, {"q2", {"a", "b"}}};
    const ms::settings::RuleRef rule{ms::types::EverywhereScope{}, "r9"};
    MV_ASSERT_OK(server().respond_approval("c", "ap-q", true, answers, rule));
    EXPECT_EQ(sent(), std::vector<std::string>{"c: My answer to \u201cSecond?\u201d: a, b"});
    const auto card = stored_approval("c", "ap-q");
    EXPECT_EQ(card->status, ApprovalStatus::Allowed);
    EXPECT_EQ(card->answers, answers);
    EXPECT_EQ(card->rule, rule);
    const auto resolved = events_of<out::ApprovalResolved>("c");
    ASSERT_EQ(resolved.size(), 1u);
    EXPECT_EQ(resolved[0].messageId, "c-a1");
    EXPECT_EQ(resolved[0].rule, rule);

    // Denying stores the answers and sends nothing; allowing a card without questions neither.
    MV_ASSERT_OK(server().respond_approval("c", "ap-p", true, {}, std::nullopt));
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_EQ(stored_approval("c", "ap-p")->status, ApprovalStatus::Allowed);

    const struct {
        std::string chat, approval;
    } refused[] = {{"c", "ap-q"}, {"c", "ap-s"}, {"c", "nope"}, {"no-chat", "ap-p"}};
    for (const auto& r : refused) {
        const auto answered = server().respond_approval(r.chat, r.approval, true, {}, std::nullopt);
        ASSERT_FALSE(answered) << r.approval;
        EXPECT_EQ(answered.error(), approvals::kAlreadyAnswered);
    }
    EXPECT_EQ(stored_approval("c", "ap-s")->status, ApprovalStatus::Pending) << "a secret card is not settled here";
    EXPECT_EQ(events_of<out::ApprovalResolved>("c").size(), 2u);
}

TEST_F(ApprovalAnswers, DenyingOnTheChatRoadSendsNoMessage) {
    add_waiting_chat("c");
    MV_ASSERT_OK(server().respond_approval("c", "ap-q", false, {{"q1", {"x"}}}, std::nullopt));
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(stored_approval("c", "ap-q")->status, ApprovalStatus::Denied);
    EXPECT_EQ(stored_approval("c", "ap-q")->answers, (ms::types::Answers{{"q1", {"x"}}}));
}

TEST_F(ApprovalAnswers, ASendThatFailsLeavesTheCardPending) {
    add_waiting_chat("c");
    set_send_as_person([](std::string_view, std::string) -> ms::Status { return ms::fail("no sending now"); });
    const auto answered = server().respond_approval("c", "ap-q", true, {{"q1", {"x"}}}, std::nullopt);
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error(), "no sending now");
    EXPECT_EQ(stored_approval("c", "ap-q")->status, ApprovalStatus::Pending);
}

TEST_F(ApprovalAnswers, ASavedRuleAnswersAPendingCallAndLeavesQuestions) {
    add_chat("c");
    add_scripts({script_with({out(ask("k1", "make all")), out(ask("k2", std::nullopt, {"q"})), save_step(),
                              "wait " + flag("go").string(), line("turnFinished")})});
    MV_ASSERT_OK(start("c"));
    ASSERT_TRUE(wait_recorded([&] { return events_of<out::ApprovalRequested>("c").size() == 2; }));
    const auto asked = events_of<out::ApprovalRequested>("c");

    // A save in which nothing decides the call changes nothing.
    auto settings = server().store->read_settings();
    MV_ASSERT_OK(server().save_settings(settings));
    EXPECT_TRUE(events_of<out::ApprovalResolved>("c").empty());

    settings.permissions.everywhere.rules = {
        {.id = "m1", .kind = PermissionKind::Command, .pattern = "make", .effect = Effect::Allow}};
    MV_ASSERT_OK(server().save_settings(settings));
    EXPECT_EQ(answers_seen(1), std::vector<std::string>{R"(allow "k1")"});
    const auto resolved = events_of<out::ApprovalResolved>("c");
    ASSERT_EQ(resolved.size(), 1u);
    EXPECT_EQ(resolved[0].approvalId, asked[0].approval.id);
    EXPECT_TRUE(resolved[0].auto_);
    EXPECT_EQ(resolved[0].rule->ruleId, "m1");
    const auto card = stored_approval("c", asked[0].approval.id);
    EXPECT_EQ(card->status, ApprovalStatus::Allowed);
    EXPECT_TRUE(card->auto_);
    EXPECT_EQ(stored_approval("c", asked[1].approval.id)->status, ApprovalStatus::Pending);
    release("go");
    ASSERT_TRUE(wait_event("c", "turnCompleted"));
    ASSERT_TRUE(retire("c"));
}

class ApprovalRace : public ApprovalTest {};

TEST_F(ApprovalRace, TwoAnswersAtOnceReachTheAgentOnce) {
    for (int round = 0; round < 5; ++round) {
        const std::string chat = "c" + std::to_string(round);
        add_chat(chat);
        add_scripts({script_with(
            {out(ask("k", "make all")), save_step(), "wait " + flag("go" + chat).string(), line("turnFinished")})});
        MV_ASSERT_OK(start(chat));
        ASSERT_TRUE(wait_event(chat, "approvalRequested"));
        const std::string id = events_of<out::ApprovalRequested>(chat).at(0).approval.id;
        std::atomic<int> ok{0};
        std::vector<std::thread> answering;
        for (bool allow : {true, false})
            answering.emplace_back([&, allow] {
                if (server().respond_approval(chat, id, allow, {}, std::nullopt)) ++ok;
            });
        for (auto& t : answering) t.join();
        EXPECT_EQ(ok.load(), 1);
        EXPECT_EQ(events_of<out::ApprovalResolved>(chat).size(), 1u);
        release("go" + chat);
        ASSERT_TRUE(wait_event(chat, "turnCompleted"));
        ASSERT_TRUE(retire(chat));
        std::filesystem::remove(flag("answers"));
    }
}

TEST_F(ApprovalRace, AnAnswerAgainstARecheckAndAgainstTheTurnsEnd) {
    add_chat("c");
    add_scripts(
        {script_with({out(ask("k", "make all")), out(ask("k2", "make all")), save_step(), line("turnFinished")})});
    MV_ASSERT_OK(start("c"));
    ASSERT_TRUE(wait_recorded([&] { return events_of<out::ApprovalRequested>("c").size() == 2; }));
    const auto asked = events_of<out::ApprovalRequested>("c");
    auto settings = server().store->read_settings();
    settings.permissions.everywhere.rules = {
        {.id = "m1", .kind = PermissionKind::Command, .pattern = "make", .effect = Effect::Allow}};
    std::atomic<int> user_ok{0};
    std::thread user([&] {
        if (server().respond_approval("c", asked[0].approval.id, false, {}, std::nullopt)) ++user_ok;
    });
    std::thread saver([&] { MV_EXPECT_OK(server().save_settings(settings)); });
    user.join();
    saver.join();
    // The first card took one answer, the second the rule's; the turn's end races none of them.
    ASSERT_TRUE(wait_event("c", "turnCompleted"));
    const auto lines = answers_seen(1);
    EXPECT_GE(lines.size(), 1u);
    std::size_t for_first = 0;
    for (const auto& e : events_of<out::ApprovalResolved>("c"))
        if (e.approvalId == asked[0].approval.id) ++for_first;
    EXPECT_EQ(for_first, 1u);
    ASSERT_TRUE(retire("c"));
    // After the end, the cards are settled and a late answer changes nothing.
    EXPECT_FALSE(server().respond_approval("c", asked[1].approval.id, true, {}, std::nullopt));
}

}  // namespace
}  // namespace morvellan_test
