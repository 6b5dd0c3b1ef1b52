// Environment values looked up for the CLIs' servers (Codex's "bearer_token_env_var"), each read
// once per process and remembered, an unset one included.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morvellan_server::provider::mcp::clis {

// The process's own value when it is set and UTF-8, else the login shell's; the outcome of the
// first look-up of a name stands until the process ends. One lock serialises the look-ups.
std::optional<std::string> env_value(std::string_view name);

}  // namespace morvellan_server::provider::mcp::clis
