#include "commands/files.h"

namespace morvellan::commands {

morvellan_server::Status register_file_commands(command_table::CommandTable& table) {
    (void)table;
    return {};
}

}  // namespace morvellan::commands
