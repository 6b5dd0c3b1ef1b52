#include "orchestration/approvals/approvals.h"

#include <mutex>
#include <utility>
#include <variant>

#include "events/server_event.h"
#include "json/value.h"
#include "logging/log.h"
#include "orchestration/approvals/hooks.h"
#include "orchestration/turn/process/stdin_writer.h"
#include "persistence/store/changes_turn.h"
#include "provider/turn/dispatch.h"
#include "system/uuid.h"
#include "utf8/space.h"

namespace morvellan_server::orchestration::approvals {
namespace {

namespace parsed = provider::parsed;
using turn::runner::AgentSession;
using turn::runner::PendingApproval;

std::optional<permissions::PermissionCall> call_of(const std::optional<parsed::Target>& target) {
    if (!target) return std::nullopt;
    return permissions::PermissionCall{.resources = target->items, .kind = target->kind};
}

void answer_agent(AgentSession& session, const json::Value& request, bool allow, const types::Answers& answers) {
    session.send_line(answer_line(session.kind, request, allow, answers));
}

bool asks_allowed(types::AccessMode mode) { return mode != types::AccessMode::FullAccess; }

events::ApprovalResolved resolved(std::string message_id, std::string approval_id, bool allow, types::Answers answers,
                                  std::optional<settings::RuleRef> rule, bool by_rule) {
    events::ApprovalResolved event{std::move(message_id), std::move(approval_id), allow,
                                   std::nullopt,          std::move(rule),        by_rule};
    if (!answers.empty()) event.answers = std::move(answers);
    return event;
}

// "My answer to “<question>”: a, b" for each question answered, one per line.
std::string answers_message(const std::vector<types::Question>& questions, const types::Answers& answers) {
    std::string text;
    for (const auto& question : questions) {
        auto it = answers.find(question.id);
        if (it == answers.end()) continue;
        std::string joined;
        for (const auto& item : it->second) {
            if (!joined.empty()) joined += ", ";
            joined += item;
        }
        if (joined.empty()) continue;
        if (!text.empty()) text += '\n';
        text += "My answer to \u201c";
        text += utf8::trim_space(question.question);
        text += "\u201d: ";
        text += joined;
    }
    return text;
}

}  // namespace

permissions::RuleSource rule_source(persistence::store::Store& store, std::string_view chat_id) {
    return {
        .project_id = [&store, chat = std::string(chat_id)]() -> std::optional<std::string> {
            auto thread = store.find_thread(chat);
            return thread ? thread->projectId : std::nullopt;
        },
        .settings = [&store] { return store.read_settings(); },
        .launch_skills = provider::turn::skills_folders(),
    };
}

std::string answer_line(types::AgentKind kind, const json::Value& request, bool allow, const types::Answers& answers) {
    using provider::turn::ApprovalDecision;
    return provider::turn::approval_answer(kind, request, allow ? ApprovalDecision::Allow : ApprovalDecision::Deny,
                                           answers)
        .value_or(std::string());
}

std::optional<parsed::ParsedEvent> screen_request(AgentSession& session, parsed::ParsedEvent event) {
    auto* check = std::get_if<parsed::AutoResolved>(&event);
    if (check == nullptr) return event;
    bool passes = true;
    if (auto call = call_of(check->target)) {
        const auto verdict =
            permissions::hook_verdict(rule_source(session.store(), session.chat_id), session.cwd.string(), *call,
                                      asks_allowed(session.launch.access_mode));
        passes = std::holds_alternative<permissions::PassVerdict>(verdict);
    }
    if (passes) {
        answer_agent(session, check->replyKey, true, {});
        return std::nullopt;
    }
    return parsed::ApprovalRequest{
        std::move(check->title), std::move(check->detail), {}, std::move(check->target), std::move(check->replyKey)};
}

void request_approval(AgentSession& session, output::stream::TurnContext& turn, output::stream::ReplyBuffers& buffers,
                      parsed::ApprovalRequest request) {
    const std::string root = session.cwd.string();
    std::optional<permissions::PermissionCall> call = call_of(request.target);
    types::Approval approval;
    approval.id = system::new_uuid();
    approval.title = std::move(request.title);
    approval.detail = std::move(request.detail);
    approval.questions = std::move(request.questions);
    if (call) {
        approval.kind = call->kind;
        approval.suggestions = permissions::suggest_patterns(*call, root);
        if (hooks::take_allowed_call(session.registry(), session.chat_id, *call, root)) {
            answer_agent(session, request.replyKey, true, {});
            return;
        }
        if (auto ruled = permissions::answer_by_rules(rule_source(session.store(), session.chat_id), root, *call)) {
            answer_agent(session, request.replyKey, ruled->allow, {});
            approval.status = ruled->allow ? types::ApprovalStatus::Allowed : types::ApprovalStatus::Denied;
            approval.rule = std::move(ruled->rule);
            approval.auto_ = true;
            output::stream::flush_reasoning(turn, buffers);
            output::stream::flush_text(turn, buffers);
            output::stream::emit_turn_event(turn, events::ApprovalRequested{turn.reply_id, std::move(approval)});
            return;
        }
    }
    // In before the card is shown: an answer that comes at once finds it.
    session.add_pending_approval(approval.id,
                                 PendingApproval{turn.reply_id, root, std::move(call), std::move(request.replyKey)});
    output::stream::flush_reasoning(turn, buffers);
    output::stream::flush_text(turn, buffers);
    output::stream::emit_turn_event(turn, events::ApprovalRequested{turn.reply_id, std::move(approval)});
}

namespace {

Status record_in_chat_locked(ApprovalServices& services, std::string_view chat_id, std::string_view approval_id,
                             bool allow, const types::Answers& answers, const std::optional<settings::RuleRef>& rule,
                             bool by_rule, std::string& message_id) {
    auto thread = services.store.find_thread(chat_id);
    if (!thread) return fail(std::string(kAlreadyAnswered));
    auto found = find_pending_approval(thread->messages, approval_id);
    if (!found) return fail(std::string(kAlreadyAnswered));
    if (allow) {
        if (std::string text = answers_message(found->questions, answers); !text.empty())
            MV_TRY(services.upward->send_as_person(chat_id, std::move(text)));
    }
    MV_TRY(services.store.update_thread(
        chat_id, persistence::store::changes::record_approval_answer(
                     std::string(approval_id), allow ? types::ApprovalStatus::Allowed : types::ApprovalStatus::Denied,
                     answers, rule, by_rule)));
    message_id = std::move(found->message_id);
    return {};
}

}  // namespace

Status apply_answer(ApprovalServices& services, std::string_view chat_id, ApprovalAnswer answer, bool by_rule) {
    std::shared_ptr<AgentSession> session;
    std::optional<PendingApproval> entry;
    std::string message_id;
    {
        auto answering = services.turns.lock_answers();
        {
            const turn::runner::MapLock map = services.turns.lock_map();
            if (AgentSession* live = services.turns.find(map, chat_id)) {
                entry = live->take_pending_approval(answer.approval_id);
                if (entry) session = live->shared_from_this();
            }
        }
        if (!entry) {
            MV_TRY(record_in_chat_locked(services, chat_id, answer.approval_id, answer.allow, answer.answers,
                                         answer.rule, by_rule, message_id));
        } else {
            // Stored before the lock goes: a second answer finds the card answered.
            message_id = entry->message_id;
            if (Status stored = services.store.update_thread(
                    chat_id, persistence::store::changes::record_approval_answer(
                                 answer.approval_id,
                                 answer.allow ? types::ApprovalStatus::Allowed : types::ApprovalStatus::Denied,
                                 answer.answers, answer.rule, by_rule));
                !stored)
                logging::warn(kLogTarget, "failed to store an approval's answer: " + stored.error());
        }
    }
    if (entry) {
        if (entry->request.is_object() && entry->request.contains("hook")) {
            // The answers and the rule stay with the card; the hook learns only yes or no.
            if (auto waiter = services.turns.take_hook_waiter(answer.approval_id)) waiter->send(answer.allow);
        } else {
            answer_agent(*session, entry->request, answer.allow, answer.answers);
        }
    }
    output::stream::record_and_emit(output::stream::EventTargets{services.store, services.events}, chat_id,
                                    resolved(std::move(message_id), std::move(answer.approval_id), answer.allow,
                                             std::move(answer.answers), std::move(answer.rule), by_rule));
    return {};
}

Status record_answer_in_chat(ApprovalServices& services, std::string_view chat_id, std::string_view approval_id,
                             bool allow, const types::Answers& answers, const std::optional<settings::RuleRef>& rule,
                             bool by_rule) {
    std::string message_id;
    {
        auto answering = services.turns.lock_answers();
        MV_TRY(record_in_chat_locked(services, chat_id, approval_id, allow, answers, rule, by_rule, message_id));
    }
    output::stream::record_and_emit(
        output::stream::EventTargets{services.store, services.events}, chat_id,
        resolved(std::move(message_id), std::string(approval_id), allow, answers, rule, by_rule));
    return {};
}

std::optional<PendingFound> find_pending_approval(const types::MessageList& messages, std::string_view approval_id) {
    for (const auto& message : messages)
        for (const auto& approval : message.approvals)
            if (approval.id == approval_id && approval.status == types::ApprovalStatus::Pending && !approval.secret)
                return PendingFound{message.id, approval.questions};
    return std::nullopt;
}

}  // namespace morvellan_server::orchestration::approvals
