// The one way the code starts a named worker thread. The thread takes its name (the first 15
// bytes, all Linux keeps) before the body runs; an exception that escapes the body is logged under
// the starter's log target as "{name} thread failed: …" and ends that thread's work only.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "result.h"

namespace morvellan_server::logging {

// For a caller that goes on without the thread: fails with the system's text when none can start.
Result<std::thread> start_thread(std::string name, std::string_view target, std::function<void()> body);

// For a thread its starter joins. One that cannot start ends the process with "failed to spawn
// thread".
std::thread spawn_joinable(std::string name, std::string_view target, std::function<void()> body);

// Started and forgotten: nobody joins it. Ends the process as spawn_joinable does.
void spawn_detached(std::string name, std::string_view target, std::function<void()> body);

}  // namespace morvellan_server::logging
