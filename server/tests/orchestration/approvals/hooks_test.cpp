#include "orchestration/approvals/hooks.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "orchestration/approvals/approval_fixture.h"
#include "orchestration/turn/runner/stop.h"
#include "provider/turn/kinds.h"
#include "skills/launch_dir.h"

namespace morvellan_test {
namespace {

namespace hooks = approvals::hooks;
using ms::types::ApprovalStatus;

ms::json::Value hook_of(const std::string& chat, ms::json::Value kind, ms::json::Value resources,
                        const std::string& detail = "make all") {
    return {{"thread", chat},          {"root", "/r"},
            {"title", "Run command"},  {"detail", detail},
            {"kind", std::move(kind)}, {"resources", std::move(resources)}};
}

ms::json::Value command_hook(const std::string& chat, const std::string& command) {
    return hook_of(chat, "command", {command}, command);
}

const ms::json::Value kAllow{{"deny", nullptr}};

class HookRequest : public ApprovalTest {
protected:
    ms::json::Value handle(const ms::json::Value& hook, const std::function<bool()>& cancelled = {}) {
        auto s = services();
        return hooks::handle_hook_request(s, hook, cancelled);
    }
    // The request on a thread of its own, as the relay runs it.
    std::future<ms::json::Value> handle_async(ms::json::Value hook, std::function<bool()> cancelled = {}) {
        return std::async(std::launch::async, [this, hook = std::move(hook), cancelled = std::move(cancelled)] {
            return handle(hook, cancelled);
        });
    }
    // A running turn whose agent waits until released.
    void start_waiting(const std::string& chat) {
        add_chat(chat);
        add_scripts({{"read-input", text_line("working"), "wait " + flag("go").string(), line("turnFinished"),
                      "wait-eof", "exit 0"}});
        MV_ASSERT_OK(start(chat));
        ASSERT_TRUE(wait_event(chat, "textDelta"));
    }
    void add_reply(const std::string& chat) {
        MV_EXPECT_OK(server().store->update_thread(chat, [&](ms::types::Thread& t) {
            ms::types::Message reply;
            reply.id = chat + "-a1";
            reply.role = ms::types::Role::Assistant;
            t.messages.push_back(reply);
        }));
    }
    std::string pending_card(const std::string& chat) {
        EXPECT_TRUE(wait_event(chat, "approvalRequested"));
        return events_of<out::ApprovalRequested>(chat).back().approval.id;
    }
    static constexpr auto kGuard = std::chrono::seconds(30);
};

TEST_F(HookRequest, DecidedWithoutACard) {
    add_chat("c");
    add_reply("c");
    EXPECT_EQ(handle(hook_of("c", "network", {"x"})), hooks::deny_reply(hooks::kUnreadable));
    EXPECT_EQ(handle(hook_of("c", 5, {"x"})), hooks::deny_reply(hooks::kUnreadable));
    EXPECT_EQ(handle(ms::json::Value::array()), hooks::deny_reply(hooks::kUnreadable));
    EXPECT_EQ(handle(command_hook("c", "ls")), kAllow);
    // The rules ask, but nothing runs to ask.
    EXPECT_EQ(handle(command_hook("c", "make all")), hooks::deny_reply(hooks::kNotRunning));
    EXPECT_EQ(handle(command_hook("nowhere", "make all")), hooks::deny_reply(hooks::kNotRunning));
    EXPECT_EQ(handle(command_hook("nowhere", "rm x")), hooks::deny_reply(hooks::kNotRunning));
    EXPECT_TRUE(events("c").empty());
}

// The launch folders read are those the kinds' descriptions name, a kind described anew included.
TEST_F(HookRequest, ReadingAKindsLaunchSkillsIsAllowed) {
    add_chat("c");
    add_reply("c");
    // Reading outside the project is refused unless it is a skills folder.
    MV_ASSERT_OK(server().store->update_settings(
        [](ms::settings::Settings& s) { s.permissions.everywhere.defaults[PermissionKind::Folder] = Effect::Deny; }));
    auto traits = ms::provider::turn::kind_traits(Kind::Antigravity);
    traits.skills_folder = "fresh";
    ms::provider::turn::install(Kind::Antigravity, {.traits = std::move(traits)});
    const auto launch = ms::skills::launch_dir("fresh");
    if (!launch) {
        ms::provider::turn::install(Kind::Antigravity, {});
        // The process's folders are set once, and an earlier test of this process read them unset.
        GTEST_SKIP() << "no launch folders in this process";
    }
    const auto inside = handle(hook_of("c", "folder", {(*launch / "skills" / "review").string()}));
    const auto outside = handle(hook_of("c", "folder", {(launch->parent_path() / "stale" / "skills").string()}));
    ms::provider::turn::install(Kind::Antigravity, {});
    EXPECT_EQ(inside, kAllow);
    EXPECT_EQ(outside, hooks::deny_reply(hooks::kRuleRefuses));
}

TEST_F(HookRequest, ARefusingRuleLeavesADecidedCardWithoutARunningTurn) {
    add_chat("c");
    add_reply("c");
    // A number and a blank beside the path are not resources.
    EXPECT_EQ(handle(hook_of("c", "command", {1, " ", "rm -rf x"}, std::string(200, 'd') + "\nmore")),
              hooks::deny_reply(hooks::kRuleRefuses));
    const auto asked = events_of<out::ApprovalRequested>("c");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].messageId, "c-a1");
    EXPECT_EQ(asked[0].approval.status, ApprovalStatus::Denied);
    EXPECT_TRUE(asked[0].approval.auto_);
    EXPECT_EQ(asked[0].approval.rule->ruleId, "d1");
    EXPECT_EQ(asked[0].approval.detail.size(), 120u);
    EXPECT_EQ(asked[0].approval.detail.find('\n'), std::string::npos);
    EXPECT_EQ(stored("c").messages.back().approvals.size(), 1u);
}

TEST_F(HookRequest, FullAccessPassesAsksButNotRefusals) {
    add_chat("c");
    add_reply("c");
    MV_ASSERT_OK(server().store->update_thread(
        "c", [](ms::types::Thread& t) { t.accessMode = ms::types::AccessMode::FullAccess; }));
    EXPECT_EQ(handle(command_hook("c", "make all")), kAllow);
    EXPECT_EQ(handle(command_hook("c", "rm x")), hooks::deny_reply(hooks::kRuleRefuses));
}

TEST_F(HookRequest, AYesLetsTheCallRunAndAnswersTheAgentsOwnRequestOnce) {
    start_waiting("c");
    auto reply = handle_async(command_hook("c", "make all"));
    const std::string id = pending_card("c");
    MV_ASSERT_OK(server().respond_approval("c", id, true, {{"q", {"ignored"}}}, std::nullopt));
    ASSERT_EQ(reply.wait_for(kGuard), std::future_status::ready);
    EXPECT_EQ(reply.get(), kAllow);
    EXPECT_EQ(
        server().turns.hook_allowed("c"),
        (std::vector<ms::permissions::PermissionCall>{{.resources = {"make all"}, .kind = PermissionKind::Command}}));
    EXPECT_TRUE(approvals::hooks::take_allowed_call(
        server().turns, "c", {.resources = {"make all"}, .kind = PermissionKind::Command}, "/r"));
    EXPECT_FALSE(approvals::hooks::take_allowed_call(
        server().turns, "c", {.resources = {"make all"}, .kind = PermissionKind::Command}, "/r"));
    EXPECT_EQ(stored_approval("c", id)->status, ApprovalStatus::Allowed);
    EXPECT_EQ(events_of<out::ApprovalResolved>("c").size(), 1u);
    release("go");
    ASSERT_TRUE(wait_event("c", "turnCompleted"));
    ASSERT_TRUE(retire("c"));
}

TEST_F(HookRequest, ANoDeclinesAndAStopEndsTheWait) {
    start_waiting("c");
    auto declined = handle_async(command_hook("c", "make all"));
    MV_ASSERT_OK(server().respond_approval("c", pending_card("c"), false, {}, std::nullopt));
    ASSERT_EQ(declined.wait_for(kGuard), std::future_status::ready);
    EXPECT_EQ(declined.get(), hooks::deny_reply(hooks::kUserDeclined));

    auto stopped = handle_async(command_hook("c", "make test"));
    ASSERT_TRUE(wait_recorded([&] { return events_of<out::ApprovalRequested>("c").size() == 2; }));
    const std::string id = events_of<out::ApprovalRequested>("c").back().approval.id;
    runner::stop_turn(server().turns, "c");
    ASSERT_EQ(stopped.wait_for(kGuard), std::future_status::ready);
    EXPECT_EQ(stopped.get(), hooks::deny_reply(hooks::kNotRunning));
    EXPECT_TRUE(server().turns.take_hook_waiters({id}).empty()) << "the waiter is gone";
    ASSERT_TRUE(settled());
}

TEST_F(HookRequest, TheHooksConnectionGoingAwayEndsTheWait) {
    start_waiting("c");
    std::atomic<bool> gone{false};
    auto reply = handle_async(command_hook("c", "make all"), [&] { return gone.load(); });
    const std::string id = pending_card("c");
    gone = true;
    ASSERT_EQ(reply.wait_for(kGuard), std::future_status::ready);
    EXPECT_EQ(reply.get(), hooks::deny_reply(hooks::kNotRunning));
    // A later answer still settles the card, with nobody to tell.
    MV_ASSERT_OK(server().respond_approval("c", id, true, {}, std::nullopt));
    EXPECT_EQ(stored_approval("c", id)->status, ApprovalStatus::Allowed);
    release("go");
    ASSERT_TRUE(wait_event("c", "turnCompleted"));
    ASSERT_TRUE(retire("c"));
}

TEST_F(HookRequest, ASavedRefusingRuleDeclinesTheWaitingCall) {
    start_waiting("c");
    auto reply = handle_async(command_hook("c", "make all"));
    const std::string id = pending_card("c");
    auto settings = server().store->read_settings();
    settings.permissions.everywhere.rules.insert(
        settings.permissions.everywhere.rules.begin(),
        {.id = "d9", .kind = PermissionKind::Command, .pattern = "make", .effect = Effect::Deny});
    MV_ASSERT_OK(server().save_settings(settings));
    ASSERT_EQ(reply.wait_for(kGuard), std::future_status::ready);
    EXPECT_EQ(reply.get(), hooks::deny_reply(hooks::kUserDeclined));
    const auto card = stored_approval("c", id);
    EXPECT_EQ(card->status, ApprovalStatus::Denied);
    EXPECT_TRUE(card->auto_);
    EXPECT_EQ(card->rule->ruleId, "d9");
    release("go");
    ASSERT_TRUE(wait_event("c", "turnCompleted"));
    ASSERT_TRUE(retire("c"));
}

TEST_F(HookRequest, TheTurnsEndRefusesAWaitingCall) {
    start_waiting("c");
    auto reply = handle_async(command_hook("c", "make all"));
    (void)pending_card("c");
    release("go");
    ASSERT_EQ(reply.wait_for(kGuard), std::future_status::ready);
    EXPECT_NE(reply.get(), kAllow);
    ASSERT_TRUE(retire("c"));
}

}  // namespace
}  // namespace morvellan_test
