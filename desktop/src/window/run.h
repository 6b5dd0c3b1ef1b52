// Desktop start-up: the window shell over the shared set-up step, then the GTK main loop.
#pragma once

#include <string_view>

#include "command_table/state.h"

namespace morvellan::window {

// A page of the window starts loading: the terminal attachments of that window are dropped, once
// the Server is managed state.
void on_page_load(const command_table::AppHandle& app, std::string_view label);

// Builds the window, runs set-up, registers the command bodies and runs the main loop until the
// application ends; then the exit path. Returns the process's exit code; a failed set-up prints
// "error while building Morvellan: " and the cause and returns 1.
int run();

}  // namespace morvellan::window
