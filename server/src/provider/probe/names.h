// The executables beside the application's own, by file name.
#pragma once

#include <string_view>

namespace morvellan_server::provider::probe {

// Serves the hook modes and the MCP proxy without loading what only the window or the agent loop needs.
inline constexpr std::string_view kHelperName = "morvellan-helper";
// Serves the bridges (and every other helper mode), with the agent loop and curl.
inline constexpr std::string_view kBridgeName = "morvellan-bridge";

}  // namespace morvellan_server::provider::probe
