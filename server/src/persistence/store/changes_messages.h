// The changes that sending, the queue commands and restoring a checkpoint hand to
// Store::update_thread. Each finds messages by exact id and cannot fail; what one reports it
// writes into variables the caller owns, before anything is written, so they hold the computed
// value even when the write then fails.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/store/chat_changes.h"
#include "types/agent_kind.h"
#include "types/attachment.h"
#include "types/message.h"
#include "types/thread.h"

namespace morvellan_server::persistence::store::changes {

// What the append reports when the chat had no message before.
struct FirstMessageInfo {
    std::string title;
    std::optional<std::string> model;
    types::AgentKind agent{};
    std::optional<std::string> projectId;
    bool operator==(const FirstMessageInfo&) const = default;
};

// The subagent tool calls still running in the chat: a subagent, no parent, status running, in
// message and tool order.
std::vector<std::string> running_subagent_ids(const types::Thread& chat);

// Appends the message. Reports the first-message details (only for a chat without messages), the
// ids of the subagent tool calls still running before the append (a subagent, no parent, status
// running, in message and tool order) and the chat's session id.
Change append_user_message(types::Message message, std::optional<FirstMessageInfo>& first,
                           std::vector<std::string>& running_subagents, std::optional<std::string>& session_id);
// Every message with the id goes.
Change remove_message(std::string message_id);
// The first message with the id is marked as steered into the running reply.
Change mark_steer(std::string message_id);
// Asked under the store lock: whether the chat's running turn still holds the message queued.
using HoldsMessage = std::function<bool(std::string_view chat_id, std::string_view message_id)>;
// The first message with the id stays queued or becomes queued when `holds` says the turn still
// has it; `queued` gets the result. No such message: `queued` keeps its value.
Change mark_queued(std::string message_id, std::string chat_id, HoldsMessage holds, bool& queued);
// The first queued message with the id takes the text and attachments.
Change edit_queued(std::string message_id, std::string text, std::vector<types::Attachment> attachments);
// Clears, or sets, `queued` on every message sharing an id with a listed one.
Change unqueue_messages(std::vector<types::Message> messages);
Change requeue_messages(std::vector<types::Message> messages);
// Keeps the first `keep` messages; the session and goal go and the rest of the conversation is
// owed to the next agent session.
Change restore_checkpoint(std::size_t keep);

}  // namespace morvellan_server::persistence::store::changes
