// What the user interface learns of while it happens: one tagged record per change of a chat, and
// the payload that names the chat it belongs to. Events are plain values: a producer builds one,
// the store applies it, and it is then moved into the payload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/declare.h"
#include "types/approval.h"
#include "types/background_task.h"
#include "types/goal.h"
#include "types/message.h"
#include "types/permission_ref.h"
#include "types/question.h"
#include "types/thread.h"
#include "types/tool_call.h"
#include "types/turn_checks.h"
#include "types/turn_usage.h"

namespace morvellan_server::events {

// In the JSON form every kind is an object whose first member is "type"; members marked "left out"
// are not written when absent, those marked "null" are written as null.

struct MessageStarted {
    types::Message message;
    bool operator==(const MessageStarted&) const = default;
};
struct TextDelta {
    std::string messageId;
    std::string text;
    bool operator==(const TextDelta&) const = default;
};
// A piece of reasoning, or a whole closed block when both times are given (left out when absent).
struct Thinking {
    std::string messageId;
    std::string text;
    std::optional<std::uint64_t> startedAt;
    std::optional<std::uint64_t> endedAt;
    bool operator==(const Thinking&) const = default;
};
struct ToolStarted {
    std::string messageId;
    types::ToolCall tool;
    bool operator==(const ToolStarted&) const = default;
};
struct ToolFinished {
    std::string messageId;
    std::string toolId;
    bool isError = false;
    std::optional<std::string> output;  // left out
    bool operator==(const ToolFinished&) const = default;
};
struct PlanUpdated {
    std::string messageId;
    std::vector<types::PlanStep> steps;
    bool operator==(const PlanUpdated&) const = default;
};
struct FileTouched {
    std::string messageId;
    std::string path;
    bool operator==(const FileTouched&) const = default;
};
struct ApprovalRequested {
    std::string messageId;
    types::Approval approval;
    bool operator==(const ApprovalRequested&) const = default;
};
struct ApprovalResolved {
    std::string messageId;
    std::string approvalId;
    bool allowed = false;
    std::optional<types::Answers> answers;  // left out
    std::optional<types::RuleRef> rule;     // left out
    bool auto_ = false;                     // "auto", written only when true
    bool operator==(const ApprovalResolved&) const = default;
};
struct SecretResolved {
    std::string messageId;
    std::string approvalId;
    types::SecretStatus status = types::SecretStatus::Pending;
    bool operator==(const SecretResolved&) const = default;
};
struct GoalUpdated {
    std::optional<types::Goal> goal;  // null: the goal was cleared
    bool operator==(const GoalUpdated&) const = default;
};
struct GoalChecking {
    std::string messageId;
    bool operator==(const GoalChecking&) const = default;
};
struct Compacting {
    std::string messageId;
    bool operator==(const Compacting&) const = default;
};
struct Compacted {
    std::string messageId;
    std::optional<std::string> summary;  // null
    bool operator==(const Compacted&) const = default;
};
struct Retrying {
    std::string messageId;
    std::string reason;
    std::uint32_t attempt = 0;
    std::uint32_t maxAttempts = 0;
    bool operator==(const Retrying&) const = default;
};
struct SlashCommandsUpdated {
    std::vector<types::ProviderSlashCommand> commands;
    bool operator==(const SlashCommandsUpdated&) const = default;
};
struct RoleChanged {
    std::optional<std::string> role;  // null
    bool operator==(const RoleChanged&) const = default;
};
struct ModelChanged {
    std::optional<std::string> model;  // null
    bool operator==(const ModelChanged&) const = default;
};
struct UsageReported {
    std::string messageId;
    types::TokenUsage usage;
    bool operator==(const UsageReported&) const = default;
};
struct PlanProposed {
    std::string messageId;
    std::string text;
    bool operator==(const PlanProposed&) const = default;
};
struct MessageCutOff {
    std::string messageId;
    bool operator==(const MessageCutOff&) const = default;
};
struct Refused {
    std::string messageId;
    types::Refusal refusal;
    bool operator==(const Refused&) const = default;
};
struct MessageQueued {
    std::string messageId;
    bool queued = false;
    bool operator==(const MessageQueued&) const = default;
};
struct MessageSteered {
    std::string messageId;
    bool operator==(const MessageSteered&) const = default;
};
struct MessageRemoved {
    std::string messageId;
    bool operator==(const MessageRemoved&) const = default;
};
struct MessageEdited {
    types::Message message;
    bool operator==(const MessageEdited&) const = default;
};
struct BackgroundTaskStarted {
    std::string messageId;
    types::BackgroundTask task;
    bool operator==(const BackgroundTaskStarted&) const = default;
};
struct BackgroundTaskUpdated {
    std::string messageId;
    types::BackgroundTask task;
    bool operator==(const BackgroundTaskUpdated&) const = default;
};
struct BackgroundTaskEnded {
    std::string messageId;
    types::BackgroundTask task;
    bool operator==(const BackgroundTaskEnded&) const = default;
};
struct TurnRecorded {
    std::string messageId;
    types::TurnTrees turn;
    bool operator==(const TurnRecorded&) const = default;
};
struct ChecksRecorded {
    std::string messageId;
    types::TurnChecks checks;
    bool operator==(const ChecksRecorded&) const = default;
};
struct TurnCompleted {
    std::string messageId;
    types::MessageStatus status = types::MessageStatus::Complete;
    std::optional<std::string> error;  // null
    bool operator==(const TurnCompleted&) const = default;
};
struct ThreadCreated {
    types::Thread thread;
    bool operator==(const ThreadCreated&) const = default;
};
struct ThreadDeleted {
    bool operator==(const ThreadDeleted&) const = default;
};
struct TitleUpdated {
    std::string title;
    bool operator==(const TitleUpdated&) const = default;
};

// The 35 kinds, in the order of their tags.
using ServerEvent =
    std::variant<MessageStarted, TextDelta, Thinking, ToolStarted, ToolFinished, PlanUpdated, FileTouched,
                 ApprovalRequested, ApprovalResolved, SecretResolved, GoalUpdated, GoalChecking, Compacting, Compacted,
                 Retrying, SlashCommandsUpdated, RoleChanged, ModelChanged, UsageReported, PlanProposed, MessageCutOff,
                 Refused, MessageQueued, MessageSteered, MessageRemoved, MessageEdited, BackgroundTaskStarted,
                 BackgroundTaskUpdated, BackgroundTaskEnded, TurnRecorded, ChecksRecorded, TurnCompleted, ThreadCreated,
                 ThreadDeleted, TitleUpdated>;
MV_JSON_UNION(ServerEvent);

// The kind's tag: "messageStarted", "textDelta", ...
std::string_view type_of(const ServerEvent& event);

// The id of the message the event names (`messageId`, or the carried message's id); none for the
// chat-level kinds.
std::optional<std::string_view> message_id_of(const ServerEvent& event);

// What is emitted under "agent-event": the chat's id, then the event.
struct AgentEventPayload {
    std::string threadId;
    ServerEvent event;
    bool operator==(const AgentEventPayload&) const = default;
};
MV_JSON_RECORD(AgentEventPayload);

}  // namespace morvellan_server::events
