// The change the start-up recovery hands to Store::update_thread: what the previous launch left
// running is settled, since nothing of it survived the process.
#pragma once

#include <functional>
#include <string_view>

#include "types/thread.h"

namespace morvellan_server::persistence::store::changes {

inline constexpr std::string_view kReplyInterrupted = "Morvellan closed while this reply was running.";
inline constexpr std::string_view kChecksInterrupted = "Morvellan closed while the checks were running.";

// With `remove_goal` the goal goes; without it an active goal is paused. Every streaming reply
// becomes an error with kReplyInterrupted, every running check run notRun with
// kChecksInterrupted, replacing earlier texts. Nothing else is touched.
std::function<void(types::Thread&)> recover_after_restart(bool remove_goal);

}  // namespace morvellan_server::persistence::store::changes
