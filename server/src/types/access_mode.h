// How much the agent of a chat may do without asking the user, from the least freedom to the most.
#pragma once

#include <cstdint>
#include <string_view>

#include "json/declare.h"

namespace morvellan_server::types {

enum class AccessMode : std::uint8_t { Supervised, AutoAcceptEdits, Auto, FullAccess };
MV_JSON_ENUM(AccessMode);

// "supervised", "auto-accept-edits", "auto", "full-access".
std::string_view text(AccessMode mode);
// "Supervised", "AutoAcceptEdits", "Auto", "FullAccess".
std::string_view debug_name(AccessMode mode);

}  // namespace morvellan_server::types
