// The terminal commands: starting, attaching, typing into, resizing, listing and closing the
// sessions of the server's terminal registry, each attached pane fed through its `onFrame` channel.
#pragma once

#include "command_table/page.h"
#include "command_table/table.h"
#include "result.h"
#include "terminal/session/records.h"

namespace morvellan::commands {

// Posts each frame of one attachment on its channel as one JSON message, whose bytes the shell
// reports once written; refuses once the page is gone, so the session drops the attachment.
morvellan_server::terminal::session::FrameSink frame_sink(command_table::Channel channel);

morvellan_server::Status register_terminal_commands(command_table::CommandTable& table);

}  // namespace morvellan::commands
