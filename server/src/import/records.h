// What every import source reader turns a conversation into, and the one way a message joins it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/declare.h"
#include "types/agent_kind.h"
#include "types/import_source.h"
#include "types/message.h"

namespace morvellan_server::import {

inline constexpr std::string_view kLogTarget = "morvellan_server::import";

struct ImportedMessage {
    std::string text;  // never empty, never with white space at either end
    std::int64_t created_at = 0;
    types::Role role = types::Role::User;

    bool operator==(const ImportedMessage&) const = default;
};

struct ImportedConversation {
    // The agent's session id, or the source's own key when `transcript_only`.
    std::string id;
    std::string folder;  // as the source stores it
    std::vector<ImportedMessage> messages;
    std::optional<std::string> title;
    std::optional<std::string> model;
    std::int64_t created_at = 0;
    bool transcript_only = false;  // `id` is no session the agent can resume
    bool subagent = false;         // a run made on behalf of another conversation
    types::AgentKind agent{};      // the agent the chat will use
};

// The answer of a scan, for one source.
struct ImportScan {
    types::ImportSource kind = types::ImportSource::Claude;
    std::uint32_t found = 0;
    std::uint32_t fresh = 0;  // written as "new"
    std::uint32_t subagents = 0;

    bool operator==(const ImportScan&) const = default;
};
MV_JSON_RECORD(ImportScan);

// Appends the trimmed text; nothing when it is blank. An assistant text right after an assistant
// message joins it after a blank line, keeping that message's time; user messages never join.
void push_message(std::vector<ImportedMessage>& messages, types::Role role, std::string_view text,
                  std::int64_t created_at);

// A session id that can go to an agent's resume option as one argument: 1 to 128 of
// [A-Za-z0-9_-], not beginning with "-".
bool usable_session_id(std::string_view id);

// One line to imports.log at the information level.
void log_line(std::string text);

}  // namespace morvellan_server::import
