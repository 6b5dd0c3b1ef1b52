// The shell without a window: the same set-up, the command table and the "agent-event" stream as
// JSON lines on its own standard input and output, so a test (or a script) can drive every command.
//
// The line protocol. Each input line is one of:
//   {"id": ID, "cmd": "name", "args": {...}, "window": LABEL}
//                                              a call; "args" may be left out (an empty object);
//                                              ID is any JSON value and is echoed as given;
//                                              "window" defaults to "main"
//   {"shell": "close-window", "window": LABEL} the window closes: its terminals let go of it and
//                                              its page's channels end
//   {"shell": "reload", "window": LABEL}       its page reloads: as a close, then a fresh page
//   {"shell": "asset", "window": LABEL, "url": URL}
//                                              what the window's asset scheme would serve for the
//                                              URL, answered {"shell": "asset", "window": LABEL,
//                                              "url": URL, "status": N, "type": MIME, "bytes":
//                                              BASE64} (type and bytes empty unless N is 200)
//   quit                                       the exit path, then the process ends with code 0
//   {"id": ID, "cmd": "quit"}                  the same, answered by nothing
// A call whose body asks the shell to exit (restart_to_update) is answered, and then the shell
// goes on as for quit.
// Each window label has its own page and channels, and a call's window label is its view's; a
// label not seen before, or closed, gets a fresh page. The other shell lines answer nothing, and one
// naming a window that is not open does nothing. Empty lines are skipped. End of input is the same as quit. Each call
// is answered by exactly one output line, in the order the answers are ready (a task may answer after a later call):
//   {"id": ID, "ok": VALUE}                    the command's JSON value (null when it has none)
//   {"id": ID, "error": "text"}                the rejection text, unchanged
// A line that is not a call is answered {"id": ID or null, "error": "..."}. Besides answers:
//   {"event": "agent-event", "payload": PAYLOAD}   every server event, in the order it was emitted
//   {"event": "channel", "window": LABEL, "channel": N, "payload": VALUE}
//                                              a message to a call's channel argument
//   {"event": NAME, "payload": VALUE}          any other event the shell's emit is given
// Commands come only from standard input: the shell opens no socket and reads no URL.
#pragma once

#include <functional>
#include <istream>

#include "command_table/state.h"
#include "command_table/table.h"

namespace morvellan::shell::headless {

struct Options {
    // Runs after set-up and before the first line is read (a test build installs its agent layer).
    std::function<void()> after_setup;
    // Runs after set-up with the shell's handle, before the first line (a test build's own managed
    // state, such as the update configuration).
    std::function<void(const command_table::AppHandle&)> app_ready;
    // Runs once the command groups are registered, before the first line (a test build's bodies).
    std::function<void(command_table::CommandTable&)> bodies;
};

// Set-up, then one call per line until quit or end of input, then the exit path. Returns the
// process's exit code: 0, or 1 when set-up failed (its text, after "error while building
// Morvellan: ", went to standard error).
int run(std::istream& in, int out_fd, const Options& options = {});

}  // namespace morvellan::shell::headless
