// One message of a chat: what the user sent, or an agent's reply with everything it gathered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/codec.h"
#include "types/approval.h"
#include "types/attachment.h"
#include "types/background_task.h"
#include "types/reply_part.h"
#include "types/tool_call.h"
#include "types/turn_checks.h"
#include "types/turn_usage.h"

namespace morvellan_server::types {

enum class Role : std::uint8_t { User, Assistant };
MV_JSON_ENUM(Role);

enum class MessageStatus : std::uint8_t { Streaming, Complete, Error, Cancelled };
MV_JSON_ENUM(MessageStatus);

// "user", "assistant": JSON and the role column.
std::string_view text(Role role);
// "User", "Assistant": where a chat is rendered as text.
std::string_view label(Role role);
// "streaming", "complete", "error", "cancelled": JSON, the status column and hook payloads.
std::string_view text(MessageStatus status);
// "Streaming", "Complete", "Error", "Cancelled".
std::string_view debug_name(MessageStatus status);

struct Message {
    std::string id;
    Role role = Role::User;
    std::string text;
    std::uint64_t createdAt = 0;
    MessageStatus status = MessageStatus::Streaming;
    std::vector<ToolCall> tools;
    std::vector<PlanStep> plan;
    std::vector<std::string> files;  // each once, in the order first reported
    std::optional<std::string> error;
    std::vector<Approval> approvals;
    std::vector<Attachment> attachments;
    bool steer = false;
    bool queued = false;
    // Held in memory and sent in events only: a message read back from the store has none.
    std::vector<BackgroundTask> background;
    bool cutOff = false;
    std::optional<Refusal> refusal;
    std::vector<Part> parts;
    std::optional<std::uint64_t> finishedAt;
    std::optional<TokenUsage> usage;
    std::optional<TurnTrees> turn;
    std::optional<TurnChecks> checks;

    // Every member, `background` included, compared in place: the store rewrites only the rows
    // of messages that differ (it compares only messages that are not the same object).
    bool operator==(const Message&) const = default;
};
// Every member is written, optional ones as null, except `checks`, which is left out when none.
MV_JSON_RECORD(Message);

}  // namespace morvellan_server::types
