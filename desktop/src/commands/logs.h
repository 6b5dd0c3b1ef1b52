// The log commands: the channels of this launch, following one log, the page's own lines into
// "window.log", and the export archive.
#pragma once

#include "command_table/table.h"
#include "result.h"

namespace morvellan::commands {

morvellan_server::Status register_log_commands(command_table::CommandTable& table);

}  // namespace morvellan::commands
