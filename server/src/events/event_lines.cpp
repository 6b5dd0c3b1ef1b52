#include "events/event_lines.h"

#include <optional>
#include <type_traits>

#include "utf8/utf8.h"

namespace morvellan_server::events {

namespace {

using logging::LogLevel;
using Status = types::MessageStatus;

struct Head {
    LogLevel level;
    std::string_view source;
};

std::string_view name_of(types::GoalStatus s) {
    switch (s) {
        case types::GoalStatus::Active: return "Active";
        case types::GoalStatus::Paused: return "Paused";
        case types::GoalStatus::Blocked: return "Blocked";
        case types::GoalStatus::UsageLimited: return "UsageLimited";
        case types::GoalStatus::BudgetLimited: return "BudgetLimited";
        case types::GoalStatus::Complete: return "Complete";
    }
    return "Active";
}

std::string_view name_of(types::BackgroundTaskStatus s) {
    switch (s) {
        case types::BackgroundTaskStatus::Running: return "Running";
        case types::BackgroundTaskStatus::Waiting: return "Waiting";
        case types::BackgroundTaskStatus::Done: return "Done";
        case types::BackgroundTaskStatus::Failed: return "Failed";
        case types::BackgroundTaskStatus::Stopped: return "Stopped";
    }
    return "Stopped";
}

std::string_view name_of(types::SecretStatus s) {
    switch (s) {
        case types::SecretStatus::Pending: return "Pending";
        case types::SecretStatus::Saved: return "Saved";
        case types::SecretStatus::Declined: return "Declined";
        case types::SecretStatus::Cancelled: return "Cancelled";
        case types::SecretStatus::TimedOut: return "TimedOut";
    }
    return "Pending";
}

std::string kind_text(const std::optional<types::PermissionKind>& kind) {
    if (!kind) return "None";
    std::string_view name = "Edit";
    switch (*kind) {
        case types::PermissionKind::Edit: name = "Edit"; break;
        case types::PermissionKind::Command: name = "Command"; break;
        case types::PermissionKind::Folder: name = "Folder"; break;
        case types::PermissionKind::Web: name = "Web"; break;
        case types::PermissionKind::Mcp: name = "Mcp"; break;
        case types::PermissionKind::Screen: name = "Screen"; break;
    }
    return "Some(" + std::string(name) + ")";
}

// The level and source word of the event's line; none for the kinds never written.
std::optional<Head> head_of(const ServerEvent& event) {
    return std::visit(
        []<class E>(const E& e) -> std::optional<Head> {
            using L = LogLevel;
            if constexpr (std::is_same_v<E, MessageStarted>)
                return Head{L::Info, "message started"};
            else if constexpr (std::is_same_v<E, TextDelta> || std::is_same_v<E, Thinking>)
                return std::nullopt;
            else if constexpr (std::is_same_v<E, ToolStarted>)
                return Head{e.tool.status == types::ToolStatus::Error ? L::Warning : L::Debug, "tool started"};
            else if constexpr (std::is_same_v<E, ToolFinished>)
                return e.isError ? Head{L::Warning, "tool failed"} : Head{L::Debug, "tool finished"};
            else if constexpr (std::is_same_v<E, PlanUpdated>)
                return Head{L::Debug, "plan updated"};
            else if constexpr (std::is_same_v<E, FileTouched>)
                return Head{L::Debug, "file touched"};
            else if constexpr (std::is_same_v<E, ApprovalRequested>)
                return Head{L::Info, "approval requested"};
            else if constexpr (std::is_same_v<E, ApprovalResolved>)
                return Head{L::Info, "approval resolved"};
            else if constexpr (std::is_same_v<E, SecretResolved>)
                return Head{L::Info, "secret request resolved"};
            else if constexpr (std::is_same_v<E, GoalUpdated>)
                return Head{L::Info, "goal"};
            else if constexpr (std::is_same_v<E, GoalChecking>)
                return Head{L::Info, "goal checking"};
            else if constexpr (std::is_same_v<E, Compacting>)
                return Head{L::Info, "compacting"};
            else if constexpr (std::is_same_v<E, Compacted>)
                return Head{L::Info, "compacted"};
            else if constexpr (std::is_same_v<E, Retrying>)
                return Head{L::Warning, "retrying"};
            else if constexpr (std::is_same_v<E, SlashCommandsUpdated>)
                return Head{L::Debug, "slash commands"};
            else if constexpr (std::is_same_v<E, RoleChanged>)
                return Head{L::Info, "custom agent"};
            else if constexpr (std::is_same_v<E, ModelChanged>)
                return Head{L::Info, "model"};
            else if constexpr (std::is_same_v<E, UsageReported>)
                return Head{L::Debug, "usage"};
            else if constexpr (std::is_same_v<E, PlanProposed>)
                return Head{L::Info, "plan proposed"};
            else if constexpr (std::is_same_v<E, MessageCutOff>)
                return Head{L::Info, "cut off by a steering message"};
            else if constexpr (std::is_same_v<E, Refused>)
                return Head{L::Warning, "refused"};
            else if constexpr (std::is_same_v<E, MessageQueued>)
                return Head{L::Info, "message queued"};
            else if constexpr (std::is_same_v<E, MessageSteered>)
                return Head{L::Info, "message steered"};
            else if constexpr (std::is_same_v<E, MessageRemoved>)
                return Head{L::Info, "message removed"};
            else if constexpr (std::is_same_v<E, MessageEdited>)
                return Head{L::Info, "message edited"};
            else if constexpr (std::is_same_v<E, BackgroundTaskStarted>)
                return Head{L::Info, "background task started"};
            else if constexpr (std::is_same_v<E, BackgroundTaskUpdated>)
                return Head{L::Debug, "background task"};
            else if constexpr (std::is_same_v<E, BackgroundTaskEnded>)
                return Head{L::Info, "background task ended"};
            else if constexpr (std::is_same_v<E, TurnRecorded>)
                return Head{L::Debug, "changes recorded"};
            else if constexpr (std::is_same_v<E, ChecksRecorded>)
                return Head{L::Info, "checks"};
            else if constexpr (std::is_same_v<E, TurnCompleted>)
                return Head{e.status == Status::Error       ? L::Error
                            : e.status == Status::Cancelled ? L::Warning
                                                            : L::Info,
                            "reply ended"};
            else if constexpr (std::is_same_v<E, ThreadCreated>)
                return Head{L::Info, "chat created"};
            else if constexpr (std::is_same_v<E, ThreadDeleted>)
                return Head{L::Info, "chat deleted"};
            else if constexpr (std::is_same_v<E, TitleUpdated>)
                return Head{L::Debug, "title"};
            else
                static_assert(!sizeof(E), "every kind has its line");
        },
        event);
}

std::string task_text(const types::BackgroundTask& t) {
    return t.kind + " " + std::string(name_of(t.status)) + " (" + t.toolId + ")";
}

std::string resolution_ending(const ApprovalResolved& e) {
    if (e.auto_) return e.rule ? " by rule " + types::debug_text(*e.rule) : " automatically";
    return e.rule ? " by the person, saving rule " + types::debug_text(*e.rule) : " by the person";
}

std::string line_text(const ServerEvent& event, bool full) {
    using std::to_string;
    return std::visit(
        [&]<class E>(const E& e) -> std::string {
            if constexpr (std::is_same_v<E, MessageStarted>) {
                const types::Message& m = e.message;
                return std::string(m.role == types::Role::User ? "from the person" : "from the agent") + ", " +
                       std::string(types::debug_name(m.status)) + ", " + to_string(m.attachments.size()) +
                       " attachments: " + text_or_length(full, m.text);
            } else if constexpr (std::is_same_v<E, ToolStarted>) {
                std::string text = e.tool.name + " " + e.tool.id;
                if (e.tool.parent) text += " inside " + *e.tool.parent;
                if (full) text += ": " + e.tool.summary;
                return text;
            } else if constexpr (std::is_same_v<E, ToolFinished>) {
                if (!e.isError) return e.toolId;
                return e.toolId + ": " + (e.output ? *e.output : std::string("no output"));
            } else if constexpr (std::is_same_v<E, PlanUpdated>) {
                std::size_t done = 0;
                for (const types::PlanStep& s : e.steps) done += s.status == types::ToolStatus::Done;
                return to_string(done) + " of " + to_string(e.steps.size()) + " steps done";
            } else if constexpr (std::is_same_v<E, FileTouched>) {
                return e.path;
            } else if constexpr (std::is_same_v<E, ApprovalRequested>) {
                const types::Approval& a = e.approval;
                std::string text = a.title + " (" + kind_text(a.kind) + ", " + a.id + ")";
                if (full) text += ": " + a.detail;
                return text;
            } else if constexpr (std::is_same_v<E, ApprovalResolved>) {
                return e.approvalId + " " + (e.allowed ? "allowed" : "denied") + resolution_ending(e);
            } else if constexpr (std::is_same_v<E, SecretResolved>) {
                return e.approvalId + " " + std::string(name_of(e.status));
            } else if constexpr (std::is_same_v<E, GoalUpdated>) {
                if (!e.goal) return "cleared";
                return std::string(name_of(e.goal->status)) + ", " + to_string(e.goal->checks.value_or(0)) +
                       " unmet checks: " + text_or_length(full, e.goal->objective);
            } else if constexpr (std::is_same_v<E, Compacted>) {
                return e.summary ? text_or_length(full, *e.summary) : std::string();
            } else if constexpr (std::is_same_v<E, Retrying>) {
                return "attempt " + to_string(e.attempt) + " of " + to_string(e.maxAttempts) + ": " + e.reason;
            } else if constexpr (std::is_same_v<E, SlashCommandsUpdated>) {
                return to_string(e.commands.size()) + " commands";
            } else if constexpr (std::is_same_v<E, RoleChanged>) {
                return e.role ? *e.role : std::string(none_text());
            } else if constexpr (std::is_same_v<E, ModelChanged>) {
                return e.model ? *e.model : std::string(default_text());
            } else if constexpr (std::is_same_v<E, UsageReported>) {
                const types::TokenUsage& u = e.usage;
                return "input " + to_string(u.input) + ", cache read " + to_string(u.cacheRead) + ", cache write " +
                       to_string(u.cacheWrite) + ", output " + to_string(u.output) + ", context " +
                       to_string(u.context);
            } else if constexpr (std::is_same_v<E, PlanProposed>) {
                return text_or_length(full, e.text);
            } else if constexpr (std::is_same_v<E, Refused>) {
                return (e.refusal.category ? *e.refusal.category : std::string("no category")) + ": " +
                       e.refusal.explanation;
            } else if constexpr (std::is_same_v<E, MessageQueued>) {
                return e.queued ? "queued" : "sent from the queue";
            } else if constexpr (std::is_same_v<E, MessageEdited>) {
                return text_or_length(full, e.message.text);
            } else if constexpr (std::is_same_v<E, BackgroundTaskStarted> || std::is_same_v<E, BackgroundTaskUpdated> ||
                                 std::is_same_v<E, BackgroundTaskEnded>) {
                return task_text(e.task);
            } else if constexpr (std::is_same_v<E, ChecksRecorded>) {
                const types::TurnChecks& c = e.checks;
                return std::string(types::display_name(c.status)) + ", " +
                       (c.command ? *c.command : std::string("nothing to run")) + " in " + to_string(c.durationMs) +
                       " ms";
            } else if constexpr (std::is_same_v<E, TurnCompleted>) {
                std::string text(types::debug_name(e.status));
                if (e.error) text += ": " + *e.error;
                return text;
            } else if constexpr (std::is_same_v<E, ThreadCreated>) {
                const types::Thread& t = e.thread;
                return std::string(types::debug_name(t.agent)) + ", model " +
                       (t.model ? *t.model : std::string(default_text())) + ", " +
                       std::string(types::debug_name(t.accessMode)) + " access";
            } else if constexpr (std::is_same_v<E, TitleUpdated>) {
                return e.title;
            } else {
                // goalChecking, compacting, messageCutOff, messageSteered, messageRemoved,
                // turnRecorded, threadDeleted: the source says it all.
                return {};
            }
        },
        event);
}

}  // namespace

std::string text_or_length(bool full, std::string_view text) {
    if (full) return std::string(text);
    return "<" + std::to_string(utf8::char_count(text)) + " chars>";
}

std::string_view none_text() { return "none"; }
std::string_view default_text() { return "default"; }

void log_event(logging::thread_log::ThreadLog& log, std::string_view chat_id, const ServerEvent& event) {
    const LogLevel max = log.level();
    if (max == LogLevel::Off) return;
    const std::optional<Head> head = head_of(event);
    if (!head || !logging::admits(max, head->level)) return;
    logging::files::LogContext context;
    context.chat_id.emplace(chat_id);
    if (const auto id = message_id_of(event)) context.message_id.emplace(*id);
    log.send_entry(head->level, head->source, context,
                   logging::files::text_body(line_text(event, max == LogLevel::Trace)));
}

void log_event(std::string_view chat_id, const ServerEvent& event) {
    log_event(logging::thread_log::process_log(), chat_id, event);
}

}  // namespace morvellan_server::events
