// The plan of the Claude account, as its credentials name it.
#pragma once

#include <optional>
#include <string>

namespace morvellan_server::usage {

// None until the credentials reader lands.
std::optional<std::string> claude_plan();

}  // namespace morvellan_server::usage
