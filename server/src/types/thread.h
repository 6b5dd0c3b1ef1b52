// One chat: the settings its agent runs under, its messages, and the flags that carry its state
// from one turn to the next. A copy has the value meaning of a deep one; its messages are shared
// with the original until either side changes them (see types/message_list.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/declare.h"
#include "result.h"
#include "types/access_mode.h"
#include "types/agent_kind.h"
#include "types/chat_background.h"
#include "types/goal.h"
#include "types/message.h"
#include "types/message_list.h"

namespace morvellan_server::types {

// Ties a subagent's chat to the tool call that started it.
struct ThreadParent {
    std::string threadId;
    std::string toolId;
    bool operator==(const ThreadParent&) const = default;
};
MV_JSON_RECORD(ThreadParent);

// A slash command of the agent's own program, as it reported it.
struct ProviderSlashCommand {
    std::string name;
    std::optional<std::string> description;
    bool operator==(const ProviderSlashCommand&) const = default;
};
MV_JSON_RECORD(ProviderSlashCommand);

struct Thread {
    std::string id;
    std::optional<std::string> projectId;
    std::string title;
    AgentKind agent = AgentKind::Claude;
    std::optional<std::string> model;
    AccessMode accessMode = AccessMode::FullAccess;
    std::optional<std::string> effort;
    std::optional<std::uint64_t> compactWindow;
    std::optional<ChatBackground> background;
    std::optional<std::string> sessionId;
    std::uint64_t createdAt = 0;
    MessageList messages;
    std::optional<Goal> goal;
    std::optional<std::string> folderId;
    std::optional<std::uint64_t> archivedAt;
    std::optional<ThreadParent> parent;
    bool planMode = false;
    std::vector<ProviderSlashCommand> slashCommands;
    std::optional<std::string> importedFrom;
    bool contextPending = false;      // the conversation so far still has to reach the agent
    std::optional<std::string> role;  // the custom agent whose role the chat stays in
    bool favorite = false;
    bool pinned = false;

    // Kept by the store, never part of the JSON form.
    std::int64_t position = 0;  // sidebar order, lower first; never dragged: -createdAt
    bool role_pending = false;  // the agent still has to be told of `role`

    bool operator==(const Thread&) const = default;
};
MV_JSON_RECORD(Thread);

// The chat list file `threads.json` of older versions: one JSON array of chats.
Result<std::vector<Thread>> threads_from_json(std::string_view text);

}  // namespace morvellan_server::types
