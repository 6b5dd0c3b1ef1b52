// The model and API provider commands: the models a chat of a kind can use, and the saved
// providers' listing, saving, removal and model fetch.
#pragma once

#include "command_table/table.h"
#include "result.h"

namespace morvellan::commands {

morvellan_server::Status register_model_commands(command_table::CommandTable& table);

}  // namespace morvellan::commands
