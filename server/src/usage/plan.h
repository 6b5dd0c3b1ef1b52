// The plan of the Claude account, as its credentials name it.
#pragma once

#include <optional>
#include <string>

namespace morvellan_server::usage {

// The credentials' "claudeAiOauth"."subscriptionType", or none when any of it is missing.
std::optional<std::string> claude_plan();

}  // namespace morvellan_server::usage
