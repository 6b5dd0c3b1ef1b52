// The computer-use commands: a picture of the screen, and one pointer or keyboard step, both only
// while the user has turned computer use on.
#pragma once

#include "command_table/table.h"
#include "result.h"

namespace morvellan::commands {

inline constexpr const char* kComputerUseOff = "Computer use is off in Settings → Permissions";

morvellan_server::Status register_computer_commands(command_table::CommandTable& table);

}  // namespace morvellan::commands
