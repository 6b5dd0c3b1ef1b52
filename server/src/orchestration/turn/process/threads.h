// The turn code's detached threads, started by the shared starter (logging/thread.h) under this
// module's log target and counted while they run.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "result.h"

namespace morvellan_server::orchestration::turn::process {

// Started and forgotten: nobody joins it. A thread that cannot start ends the process with
// "failed to spawn thread".
void spawn_detached(std::string name, std::function<void()> body);

// The same for a caller that goes on without the thread: fails with the system's text when none
// can start.
Status start_detached(std::string name, std::function<void()> body);

// Detached threads of this module still running: tests wait for zero.
std::size_t detached_running();

}  // namespace morvellan_server::orchestration::turn::process
