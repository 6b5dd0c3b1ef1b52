// The chat commands: list, create, read, rename, fork, clear, delete, reorder and configure chats,
// and the chat that was open last.
#pragma once

#include "command_table/table.h"
#include "result.h"

namespace morvellan::commands {

morvellan_server::Status register_chat_commands(command_table::CommandTable& table);

}  // namespace morvellan::commands
