#include "orchestration/approvals/hooks.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "events/server_event.h"
#include "json/codec.h"
#include "json/lenient.h"
#include "permissions/decide.h"
#include "provider/parsed/summary.h"
#include "system/channel/one_answer.h"
#include "system/uuid.h"
#include "utf8/space.h"

namespace morvellan_server::orchestration::approvals::hooks {
namespace {

using turn::runner::AgentSession;
using turn::runner::PendingApproval;
namespace lenient = json::lenient;

constexpr auto kLook = std::chrono::seconds(1);

std::string text_or_empty(const json::Value& hook, std::string_view name) { return lenient::text_or(hook, name, ""); }

std::vector<std::string> resources_of(const json::Value& hook) {
    std::vector<std::string> out;
    const json::Value* list = lenient::member(hook, "resources");
    if (!list || !list->is_array()) return out;
    for (const auto& item : *list)
        if (item.is_string() && !utf8::trim_space(item.get_ref<const std::string&>()).empty())
            out.push_back(item.get<std::string>());
    return out;
}

std::optional<std::string> current_reply(const persistence::store::Store& store, std::string_view chat_id) {
    auto thread = store.find_thread(chat_id);
    if (!thread) return std::nullopt;
    for (std::size_t i = thread->messages.size(); i-- > 0;)
        if (thread->messages[i].role == types::Role::Assistant) return thread->messages[i].id;
    return std::nullopt;
}

json::Value allow_reply() { return json::Value{{"deny", nullptr}}; }

}  // namespace

json::Value deny_reply(std::string_view text) { return json::Value{{"deny", std::string(text)}}; }

json::Value handle_hook_request(ApprovalServices& services, const json::Value& hook,
                                const std::function<bool()>& cancelled) {
    const std::string chat_id = text_or_empty(hook, "thread");
    const std::string root = text_or_empty(hook, "root");
    const json::Value* kind_value = lenient::member(hook, "kind");
    if (!kind_value) return deny_reply(kUnreadable);
    auto kind = json::from_value<types::PermissionKind>(*kind_value);
    if (!kind) return deny_reply(kUnreadable);
    permissions::PermissionCall call{.resources = resources_of(hook), .kind = *kind};

    const auto chat = services.store.find_thread(chat_id);
    const bool asks = !chat || chat->accessMode != types::AccessMode::FullAccess;
    const auto verdict = permissions::hook_verdict(rule_source(services.store, chat_id), root, call, asks);
    if (std::holds_alternative<permissions::PassVerdict>(verdict)) return allow_reply();

    const auto reply_id = current_reply(services.store, chat_id);
    if (!reply_id) return deny_reply(kNotRunning);
    types::Approval approval;
    approval.id = system::new_uuid();
    approval.title = text_or_empty(hook, "title");
    approval.detail = provider::parsed::summary_line(text_or_empty(hook, "detail"));
    approval.kind = call.kind;
    approval.suggestions = permissions::suggest_patterns(call, root);
    const output::stream::EventTargets targets{services.store, services.events};

    if (const auto* deny = std::get_if<permissions::DenyVerdict>(&verdict)) {
        approval.status = types::ApprovalStatus::Denied;
        approval.rule = deny->rule;
        approval.auto_ = true;
        output::stream::record_and_emit(targets, chat_id, events::ApprovalRequested{*reply_id, std::move(approval)});
        return deny_reply(kRuleRefuses);
    }

    auto waiter = std::make_shared<system::channel::OneAnswer<bool>>();
    std::shared_ptr<AgentSession> session;
    {
        const turn::runner::MapLock map = services.turns.lock_map();
        AgentSession* live = services.turns.find(map, chat_id);
        if (live == nullptr) return deny_reply(kNotRunning);
        // Both exist before the card is shown, so an answer that comes at once finds them.
        services.turns.add_hook_waiter(approval.id, waiter);
        live->add_pending_approval(approval.id,
                                   PendingApproval{*reply_id, root, call, json::Value{{"hook", approval.id}}});
        session = live->shared_from_this();
    }
    const std::string approval_id = approval.id;
    output::stream::record_and_emit(targets, chat_id, events::ApprovalRequested{*reply_id, std::move(approval)});

    while (true) {
        std::optional<bool> answer;
        const auto waited = waiter->wait_until(std::chrono::steady_clock::now() + kLook, answer);
        if (waited == system::channel::OneAnswer<bool>::Wait::Arrived) {
            if (!*answer) return deny_reply(kUserDeclined);
            services.turns.allow_hook_call(chat_id, std::move(call));
            return allow_reply();
        }
        const bool gone = waited == system::channel::OneAnswer<bool>::Wait::Closed || session->cancelled.load() ||
                          session->exited->load() || (cancelled && cancelled());
        if (!gone) continue;
        // Taken by an answer already: its value is on the way.
        if (!services.turns.take_hook_waiter(approval_id) && waited != system::channel::OneAnswer<bool>::Wait::Closed)
            continue;
        return deny_reply(kNotRunning);
    }
}

bool take_allowed_call(turn::runner::TurnRegistry& turns, std::string_view chat_id,
                       const permissions::PermissionCall& call, std::string_view root) {
    return turns.take_hook_allowed(chat_id, call, root);
}

std::vector<PendingCheck> collect_pending(turn::runner::TurnRegistry& turns, const turn::runner::MapLock& map) {
    std::vector<PendingCheck> checks;
    for (const auto& session : turns.all(map)) {
        for (const auto& [id, pending] : session->pending_approvals())
            if (pending.call) checks.push_back({session->chat_id, id, *pending.call, pending.root});
    }
    return checks;
}

void recheck_pending(ApprovalServices& services) {
    std::vector<PendingCheck> checks;
    {
        const turn::runner::MapLock map = services.turns.lock_map();
        checks = collect_pending(services.turns, map);
    }
    for (auto& check : checks) {
        auto ruled = permissions::answer_by_rules(rule_source(services.store, check.chat_id), check.root, check.call);
        if (!ruled) continue;
        (void)apply_answer(services, check.chat_id,
                           ApprovalAnswer{std::move(ruled->rule), check.approval_id, {}, ruled->allow}, true);
    }
}

}  // namespace morvellan_server::orchestration::approvals::hooks
