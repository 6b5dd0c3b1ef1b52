// Ending a started program together with everything it started.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "system/process/child.h"

namespace morvellan_server::system::host {

// Sends the signal (15 polite, 9 forced) to the tree of the child with this pid: everything below
// it, in its group or in a session of the tree. Only children of the process layer that are not
// yet reaped are reached; any other pid (one already reaped included) is left alone.
void kill_process_tree(pid_t pid, int signal);

// The body of the grace-period thread. It holds the tree by handle, not by pid, so a pid given to
// a new child meanwhile is never hit. After the grace it ends the tree by force unless the owner
// has set the exited flag; either way, what the polite stop reached is ended unless it has exited.
void kill_tree_after_grace(std::shared_ptr<std::atomic<bool>> exited, process::TreeHandle tree,
                           std::chrono::milliseconds grace = std::chrono::seconds(5));

}  // namespace morvellan_server::system::host
