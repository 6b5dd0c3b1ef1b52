// Ending a started program together with everything it started.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>

namespace morvellan_server::system::host {

// Sends the signal (15 polite, 9 forced) to the process group of the child with this pid and to
// every descendant of it. Only children of the process layer that are not yet reaped are reached;
// any other pid (one already reaped included) is left alone, so a reused pid is never hit.
void kill_process_tree(pid_t pid, int signal);

// The body of the grace-period thread: after 5 seconds, ends the tree by force unless the owner
// has set the exited flag by then.
void kill_tree_after_grace(std::shared_ptr<std::atomic<bool>> exited, pid_t pid);

}  // namespace morvellan_server::system::host
