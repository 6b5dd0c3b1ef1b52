// Which other tool chats are imported from.
#pragma once

#include <cstdint>
#include <string_view>

#include "json/declare.h"

namespace morvellan_server::types {

enum class ImportSource : std::uint8_t { Claude, Codex, Antigravity, T3, OpenCode };
MV_JSON_ENUM(ImportSource);

// "claude", "codex", "antigravity", "t3", "opencode".
std::string_view text(ImportSource source);
// The name the import log uses: "Claude", "T3".
std::string_view label(ImportSource source);

}  // namespace morvellan_server::types
