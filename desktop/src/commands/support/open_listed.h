// Opening in a code editor a file that a listing reported (an agent, a skill, an MCP config).
#pragma once

#include <string>
#include <string_view>

#include "command_table/state.h"
#include "result.h"

namespace morvellan::commands::support {

// Opens the file in the first code editor found, as its folder and its name (stray bytes as
// U+FFFD). `refusal` when the path lacks either.
morvellan_server::Status open_listed_file(const command_table::AppHandle& app, const std::string& path,
                                          std::string_view refusal);

}  // namespace morvellan::commands::support
