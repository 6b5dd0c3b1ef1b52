// Threads that are started and forgotten: named, never joined, an escaping exception logged and
// ending that thread's work only. A thread that cannot be started ends the process with "failed to
// spawn thread".
#pragma once

#include <functional>
#include <string_view>

namespace morvellan_server::logging {

// `name` (at most 15 bytes shown) names the thread; `target` is the log target of a failure.
void spawn_detached(const char* name, std::string_view target, std::function<void()> body);

}  // namespace morvellan_server::logging
