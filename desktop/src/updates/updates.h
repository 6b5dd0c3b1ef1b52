// The updater's managed state and its two entry points, inert in this build: nothing is ever
// downloaded, so there is never an installer to run.
#pragma once

#include "command_table/state.h"

namespace morvellan::updates {

// Created empty by set-up.
struct Updates {};

// The update schedule's thread body; returns at once while no update service is configured.
void run_schedule(const command_table::AppHandle& app);

// Starts a pending installer and ends the process; with none pending it does nothing.
void install_pending(Updates& updates);

}  // namespace morvellan::updates
