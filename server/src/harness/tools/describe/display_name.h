// The name the chat shows for a tool the built-in agent called.
#pragma once

#include <string>
#include <string_view>

namespace morvellan_server::harness::tools::describe {

// A built-in tool's shown name ("read_file" is "Read"); every other name, an MCP tool's included,
// comes back unchanged. Names are compared byte for byte.
std::string display_name(std::string_view name);

}  // namespace morvellan_server::harness::tools::describe
