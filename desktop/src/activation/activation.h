// The step before a command hands something to another program (a path to its default program, a
// file to the file manager, a code editor): the activation token that lets the window manager give
// that program the focus.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "command_table/state.h"

namespace morvellan::activation {

// Managed state the window shell registers: a fresh token from its display's launch context, or
// none. Callable from any thread. The headless shell registers none.
struct TokenSource {
    std::function<std::optional<std::string>()> token;
};

// The token for the program about to be started (for XDG_ACTIVATION_TOKEN), or none when the shell
// has no display or its display makes none. Not called before a web or mail link is opened.
std::optional<std::string> before_handoff(const command_table::AppHandle& app);

}  // namespace morvellan::activation
