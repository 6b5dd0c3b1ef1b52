// The agent commands: a chat's custom-agent role; whether a kind's program is there and signed in,
// what the Claude Code and Codex programs say about themselves, their fixed diagnostics, and the
// refused installs.
#pragma once

#include <optional>
#include <string_view>

#include "command_table/table.h"
#include "provider/cli_info/records.h"
#include "result.h"

namespace morvellan::commands {

// "doctor", "mcp" and "plugins", matched exactly; none for any other text.
std::optional<morvellan_server::provider::cli_info::CliCommand> diagnostic_named(std::string_view name);

morvellan_server::Status register_agent_commands(command_table::CommandTable& table);

}  // namespace morvellan::commands
