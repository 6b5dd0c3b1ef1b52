#include "commands/register.h"

namespace morvellan::commands {

morvellan_server::Status register_commands(command_table::CommandTable&) { return {}; }

}  // namespace morvellan::commands
