#include "system/host/tree.h"

#include <csignal>
#include <thread>

#include "system/process/process.h"

namespace morvellan_server::system::host {

void kill_process_tree(pid_t pid, int signal) {
    if (auto tree = process::find_tree(pid)) tree->signal_tree(signal);
}

void kill_tree_after_grace(std::shared_ptr<std::atomic<bool>> exited, process::TreeHandle tree,
                           std::chrono::milliseconds grace) {
    std::this_thread::sleep_for(grace);
    if (!exited->load()) {
        tree.signal_tree(SIGKILL);
    } else {
        tree.kill_found_at_polite_stops();
    }
}

}  // namespace morvellan_server::system::host
