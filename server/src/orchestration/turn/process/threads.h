// Named worker threads of the turn code. A thread that cannot be started ends the process with
// "failed to spawn thread"; an exception that escapes a body is logged and ends that thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <thread>

namespace morvellan_server::orchestration::turn::process {

// Started and forgotten: nobody joins it.
void spawn_detached(const char* name, std::function<void()> body);

// For a thread whose starter joins it (the error collector).
std::thread spawn_joinable(const char* name, std::function<void()> body);

// Detached threads of this module still running: tests wait for zero.
std::size_t detached_running();

}  // namespace morvellan_server::orchestration::turn::process
