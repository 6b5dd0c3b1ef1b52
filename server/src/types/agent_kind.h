// Which agent runs a chat.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "json/declare.h"

namespace morvellan_server::types {

enum class AgentKind : std::uint8_t { Claude, Codex, Antigravity, OpenCode, Api };
MV_JSON_ENUM(AgentKind);

// The lower-case text of JSON, database columns and hook arguments: "claude", "opencode".
std::string_view text(AgentKind kind);
// The kind whose text is exactly this one (older names not included); none for any other text.
std::optional<AgentKind> kind_of_text(std::string_view text);
// The name logs and reports use in prose: "Claude", "OpenCode".
std::string_view debug_name(AgentKind kind);

}  // namespace morvellan_server::types
