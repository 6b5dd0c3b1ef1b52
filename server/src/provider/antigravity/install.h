// The "install_cli" command. Nothing is downloaded or run here: the vendor's installer is a script
// run unchecked, and no pinned, integrity-checked package of the CLI exists, so the user installs
// it and the locator finds it.
#pragma once

#include <string_view>

#include "result.h"
#include "types/agent_kind.h"

namespace morvellan_server::provider::antigravity {

inline constexpr std::string_view kInstallNotHere =
    "Installing the Antigravity CLI from Morvellan is not available on Linux. Install it yourself, then set its "
    "path in Settings if it is not on PATH.";
inline constexpr std::string_view kInstallOtherKind =
    "Setting up this CLI from Morvellan is for macOS and Linux for now.";

// Always one of the two texts above.
Status install_cli(types::AgentKind kind);

}  // namespace morvellan_server::provider::antigravity
