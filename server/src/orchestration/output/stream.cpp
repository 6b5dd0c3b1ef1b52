#include "orchestration/output/stream.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "events/event_lines.h"
#include "logging/log.h"
#include "persistence/store/chat_changes.h"
#include "persistence/threads/message_rows.h"
#include "system/time.h"
#include "system/uuid.h"
#include "types/reply_updates.h"

namespace morvellan_server::orchestration::output::stream {

namespace {

using events::AgentEventPayload;
using events::ApprovalRequested;
using events::ApprovalResolved;
using events::BackgroundTaskEnded;
using events::BackgroundTaskStarted;
using events::BackgroundTaskUpdated;
using events::ChecksRecorded;
using events::Compacted;
using events::Compacting;
using events::FileTouched;
using events::GoalChecking;
using events::GoalUpdated;
using events::MessageCutOff;
using events::MessageEdited;
using events::MessageQueued;
using events::MessageRemoved;
using events::MessageStarted;
using events::MessageSteered;
using events::ModelChanged;
using events::PlanProposed;
using events::PlanUpdated;
using events::Refused;
using events::Retrying;
using events::RoleChanged;
using events::SecretResolved;
using events::ServerEvent;
using events::SlashCommandsUpdated;
using events::TextDelta;
using events::Thinking;
using events::ThreadCreated;
using events::ThreadDeleted;
using events::TitleUpdated;
using events::ToolFinished;
using events::ToolStarted;
using events::TurnCompleted;
using events::TurnRecorded;
using events::UsageReported;

using types::Message;
using types::Thread;

constexpr std::string_view kBackgroundKey = "background:";

std::uint64_t now_ms() { return system::time::now_ms(); }

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// Events almost always name the reply being written, the last message.
std::optional<std::size_t> position_of(const Thread& thread, std::string_view id) {
    return persistence::store::position_from_end(thread.messages, id);
}

// The one place a stored message is taken for changing: only it is cloned when a copy shares it.
Message& editable(Thread& thread, std::size_t position) { return thread.messages.edit(position); }

void apply_to_chat(Thread& thread, const ServerEvent& event) {
    std::visit(Overloaded{
                   [&](const MessageStarted& e) {
                       if (!position_of(thread, e.message.id)) thread.messages.push_back(e.message);
                   },
                   [&](const MessageEdited& e) {
                       if (auto at = position_of(thread, e.message.id)) editable(thread, *at) = e.message;
                   },
                   [&](const MessageRemoved& e) {
                       for (std::size_t i = thread.messages.size(); i-- > 0;) {
                           if (thread.messages[i].id == e.messageId) thread.messages.erase(thread.messages.begin() + i);
                       }
                   },
                   [&](const GoalUpdated& e) { thread.goal = e.goal; },
                   [&](const SlashCommandsUpdated& e) { thread.slashCommands = e.commands; },
                   [&](const RoleChanged& e) { thread.role = e.role; },
                   [&](const ModelChanged& e) { thread.model = e.model; },
                   [&](const TitleUpdated& e) { thread.title = e.title; },
                   [](const auto&) {},
               },
               event);
}

void apply_to_message(Message& m, const ServerEvent& event, std::uint64_t now) {
    std::visit(
        Overloaded{
            [&](const TextDelta& e) { types::on_text_delta(m.text, m.parts, e.text, now); },
            [&](const Thinking& e) { types::on_thinking(m.parts, e.text, e.startedAt, e.endedAt, now); },
            [&](const ToolStarted& e) { types::on_tool_started(m.parts, m.tools, e.tool, now); },
            [&](const ToolFinished& e) { types::finish_tool_call(m.tools, e.toolId, e.output, e.isError, now); },
            [&](const PlanUpdated& e) { m.plan = e.steps; },
            [&](const FileTouched& e) {
                if (std::find(m.files.begin(), m.files.end(), e.path) == m.files.end()) m.files.push_back(e.path);
            },
            [&](const ApprovalRequested& e) { types::on_approval_requested(m.parts, m.approvals, e.approval, now); },
            [&](const ApprovalResolved& e) {
                types::resolve_approval(m.approvals, e.approvalId, e.allowed, e.answers, e.rule, e.auto_);
            },
            [&](const SecretResolved& e) {
                for (types::Approval& a : m.approvals) {
                    if (a.id != e.approvalId) continue;
                    a.status = e.status == types::SecretStatus::Saved ? types::ApprovalStatus::Allowed
                                                                      : types::ApprovalStatus::Denied;
                    if (a.secret) a.secret->status = e.status;
                    return;
                }
            },
            [&](const Compacting&) { types::on_compacting(m.parts, now); },
            [&](const Compacted& e) { types::on_compacted(m.parts, e.summary); },
            [&](const UsageReported& e) { m.usage = e.usage; },
            [&](const PlanProposed& e) { types::on_plan_proposed(m.parts, e.text, now); },
            [&](const MessageCutOff&) { m.cutOff = true; },
            [&](const Refused& e) { m.refusal = e.refusal; },
            [&](const MessageQueued& e) {
                m.queued = e.queued;
                if (e.queued) m.steer = false;
            },
            [&](const MessageSteered&) {
                m.steer = true;
                m.queued = false;
            },
            [&](const BackgroundTaskStarted& e) { types::apply_background_task(m.background, e.task); },
            [&](const BackgroundTaskUpdated& e) { types::apply_background_task(m.background, e.task); },
            [&](const BackgroundTaskEnded& e) { types::apply_background_task(m.background, e.task); },
            [&](const TurnRecorded& e) { m.turn = e.turn; },
            [&](const ChecksRecorded& e) { m.checks = e.checks; },
            [&](const TurnCompleted& e) {
                types::on_turn_completed(m.parts, m.tools, e.status == types::MessageStatus::Complete, now);
                m.status = e.status;
                m.error = e.error;
                m.finishedAt = now;
                types::deny_pending_approvals(m.approvals);
                for (types::PlanStep& step : m.plan) {
                    if (step.status == types::ToolStatus::Running) step.status = types::ToolStatus::Pending;
                }
            },
            [](const auto&) {},
        },
        event);
}

// Kinds that change the message they name; goalChecking and retrying leave it untouched.
bool changes_message(const ServerEvent& event) {
    return !std::holds_alternative<GoalChecking>(event) && !std::holds_alternative<Retrying>(event);
}

bool is_chat_level(const ServerEvent& event) {
    return std::visit(
        []<class E>(const E&) {
            return std::is_same_v<E, MessageStarted> || std::is_same_v<E, MessageEdited> ||
                   std::is_same_v<E, MessageRemoved> || std::is_same_v<E, GoalUpdated> ||
                   std::is_same_v<E, SlashCommandsUpdated> || std::is_same_v<E, RoleChanged> ||
                   std::is_same_v<E, ModelChanged> || std::is_same_v<E, TitleUpdated> ||
                   std::is_same_v<E, ThreadCreated> || std::is_same_v<E, ThreadDeleted>;
        },
        event);
}

// The columns of its message's row an event may change: those apply_to_message hands it.
persistence::threads::MessageColumns columns_of(const ServerEvent& event) {
    using C = persistence::threads::MessageColumn;
    using Columns = persistence::threads::MessageColumns;
    return std::visit(
        []<class E>(const E&) -> Columns {
            if constexpr (std::is_same_v<E, TextDelta>)
                return C::Text | C::Parts;
            else if constexpr (std::is_same_v<E, Thinking> || std::is_same_v<E, Compacting> ||
                               std::is_same_v<E, Compacted> || std::is_same_v<E, PlanProposed>)
                return static_cast<Columns>(C::Parts);
            else if constexpr (std::is_same_v<E, ToolStarted>)
                return C::Parts | C::Tools;
            else if constexpr (std::is_same_v<E, ToolFinished>)
                return static_cast<Columns>(C::Tools);
            else if constexpr (std::is_same_v<E, PlanUpdated>)
                return static_cast<Columns>(C::Plan);
            else if constexpr (std::is_same_v<E, FileTouched>)
                return static_cast<Columns>(C::Files);
            else if constexpr (std::is_same_v<E, ApprovalRequested>)
                return C::Parts | C::Approvals;
            else if constexpr (std::is_same_v<E, ApprovalResolved> || std::is_same_v<E, SecretResolved>)
                return static_cast<Columns>(C::Approvals);
            else if constexpr (std::is_same_v<E, UsageReported>)
                return static_cast<Columns>(C::Usage);
            else if constexpr (std::is_same_v<E, MessageCutOff>)
                return static_cast<Columns>(C::CutOff);
            else if constexpr (std::is_same_v<E, Refused>)
                return static_cast<Columns>(C::Refusal);
            else if constexpr (std::is_same_v<E, MessageQueued> || std::is_same_v<E, MessageSteered>)
                return C::Queued | C::Steer;
            else if constexpr (std::is_same_v<E, TurnRecorded>)
                return static_cast<Columns>(C::Turn);
            else if constexpr (std::is_same_v<E, ChecksRecorded>)
                return static_cast<Columns>(C::Checks);
            else if constexpr (std::is_same_v<E, TurnCompleted>)
                return C::Parts | C::Tools | C::Status | C::Error | C::FinishedAt | C::Approvals | C::Plan;
            else if constexpr (std::is_same_v<E, BackgroundTaskStarted> || std::is_same_v<E, BackgroundTaskUpdated> ||
                               std::is_same_v<E, BackgroundTaskEnded> || std::is_same_v<E, GoalChecking> ||
                               std::is_same_v<E, Retrying>)
                return 0;  // background tasks are held in memory only; the others change nothing
            else
                return persistence::threads::kAllMessageColumns;
        },
        event);
}

persistence::store::StreamTarget target_of(const ServerEvent& event) {
    persistence::store::StreamTarget target;
    if (auto id = message_id_of(event)) target.message_id.emplace(*id);
    target.removes_message = std::holds_alternative<MessageRemoved>(event);
    target.chat_row = is_chat_level(event);
    target.columns = columns_of(event);
    return target;
}

// A tool reported after its reply ended is stored as ended with the reply.
void settle_late_tool(const Thread& thread, ToolStarted& e, std::uint64_t now) {
    const auto at = position_of(thread, e.messageId);
    if (!at) return;
    const Message& reply = thread.messages[*at];
    if (!reply.finishedAt) return;
    e.tool.status = reply.status == types::MessageStatus::Complete ? types::ToolStatus::Done : types::ToolStatus::Error;
    e.tool.endedAt = now;
}

Status save(persistence::store::Store& store, std::string_view chat_id, ServerEvent& event) {
    return store.save_stream_update(chat_id, target_of(event), [&](Thread& thread) {
        const std::uint64_t now = now_ms();
        if (auto* started = std::get_if<ToolStarted>(&event)) settle_late_tool(thread, *started, now);
        apply_to_thread(thread, event, now);
    });
}

// The chat log first, then the sink, which takes the payload over.
void emit(const EventTargets& targets, std::string_view chat_id, ServerEvent event) {
    AgentEventPayload payload{std::string(chat_id), std::move(event)};
    events::log_event(targets.chat_log, payload.threadId, payload.event);
    if (targets.sink) targets.sink(std::move(payload));
}

}  // namespace

void apply_to_thread(Thread& thread, const ServerEvent& event, std::uint64_t now_ms) {
    if (is_chat_level(event)) {
        apply_to_chat(thread, event);
        return;
    }
    if (!changes_message(event)) return;
    const auto id = message_id_of(event);
    if (!id) return;
    if (const auto at = position_of(thread, *id)) apply_to_message(editable(thread, *at), event, now_ms);
}

void apply_to_thread(Thread& thread, const ServerEvent& event) { apply_to_thread(thread, event, now_ms()); }

Status save_stream_update(persistence::store::Store& store, std::string_view chat_id, const ServerEvent& event) {
    return store.save_stream_update(chat_id, target_of(event), [&](Thread& thread) { apply_to_thread(thread, event); });
}

void record_and_emit(const EventTargets& targets, std::string_view chat_id, ServerEvent event) {
    if (Status s = save(targets.store, chat_id, event); !s) {
        logging::warn(kLogTarget, "failed to save agent event: " + s.error());
    }
    emit(targets, chat_id, std::move(event));
}

std::function<void(std::string_view chat_id, ServerEvent event)> recorder(EventTargets targets) {
    return
        [targets](std::string_view chat_id, ServerEvent event) { record_and_emit(targets, chat_id, std::move(event)); };
}

void emit_turn_event(TurnContext& context, ServerEvent event) {
    std::optional<std::string> closed;  // the key of the window this event closes
    if (context.changes) {
        if (const auto* e = std::get_if<ToolStarted>(&event)) {
            context.changes->tool_started(e->tool.id, e->tool.startedAt, changes::tool_paths(e->tool));
        } else if (const auto* e = std::get_if<BackgroundTaskStarted>(&event)) {
            context.changes->tool_started(std::string(kBackgroundKey) + e->task.toolId, std::nullopt,
                                          changes::UnlistedPaths{e->task.description});
        } else if (const auto* e = std::get_if<ToolFinished>(&event)) {
            closed = e->toolId;
        } else if (const auto* e = std::get_if<BackgroundTaskEnded>(&event)) {
            closed = std::string(kBackgroundKey) + e->task.toolId;
        }
    }
    std::vector<std::string> paths;
    if (closed) paths = context.changes->tool_finished(*closed);
    std::string message_id;
    if (!paths.empty()) message_id = message_id_of(event).value_or(std::string_view());
    record_and_emit(context.targets, context.thread_id, std::move(event));
    for (std::string& path : paths) {
        record_and_emit(context.targets, context.thread_id, FileTouched{message_id, std::move(path)});
    }
}

void emit_text_delta(TurnContext& context, ReplyBuffers& buffers, ServerEvent event) {
    flush_reasoning(context, buffers);
    if (const auto* e = std::get_if<TextDelta>(&event)) buffers.text += e->text;
    emit(context.targets, context.thread_id, std::move(event));
}

void emit_reasoning_delta(TurnContext& context, ReplyBuffers& buffers, ServerEvent event) {
    flush_text(context, buffers);
    if (const auto* e = std::get_if<Thinking>(&event)) {
        if (buffers.reasoning.empty()) buffers.reasoning_started_at = now_ms();
        buffers.reasoning += e->text;
    }
    emit(context.targets, context.thread_id, std::move(event));
}

void flush_text(TurnContext& context, ReplyBuffers& buffers) {
    if (buffers.text.empty()) return;
    ServerEvent event = TextDelta{context.reply_id, std::exchange(buffers.text, {})};
    if (Status s = save(context.targets.store, context.thread_id, event); !s) {
        logging::warn(kLogTarget, "failed to save agent text: " + s.error());
    }
}

void flush_reasoning(TurnContext& context, ReplyBuffers& buffers) {
    if (buffers.reasoning.empty()) return;
    ServerEvent event =
        Thinking{context.reply_id, std::exchange(buffers.reasoning, {}), buffers.reasoning_started_at, now_ms()};
    if (Status s = save(context.targets.store, context.thread_id, event); !s) {
        logging::warn(kLogTarget, "failed to save agent reasoning: " + s.error());
    }
}

void start_next_reply(TurnContext& context, ReplyBuffers& buffers) {
    flush_reasoning(context, buffers);
    flush_text(context, buffers);
    Message reply;
    reply.id = system::new_uuid();
    reply.role = types::Role::Assistant;
    reply.createdAt = now_ms();
    reply.status = types::MessageStatus::Streaming;
    context.reply_id = reply.id;
    emit_turn_event(context, MessageStarted{std::move(reply)});
}

void end_running_tools(std::vector<types::ToolCall>& tools, types::ToolStatus status) {
    const std::uint64_t now = now_ms();
    for (types::ToolCall& call : tools) {
        if (call.status != types::ToolStatus::Running) continue;
        call.status = status;
        call.endedAt = now;
    }
}

}  // namespace morvellan_server::orchestration::output::stream
