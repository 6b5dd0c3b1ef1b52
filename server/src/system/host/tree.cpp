#include "system/host/tree.h"

#include <chrono>
#include <csignal>
#include <thread>

#include "system/process/process.h"

namespace morvellan_server::system::host {

void kill_process_tree(pid_t pid, int signal) {
    if (auto tree = process::find_tree(pid)) tree->signal_tree(signal);
}

void kill_tree_after_grace(std::shared_ptr<std::atomic<bool>> exited, pid_t pid) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    if (!exited->load()) kill_process_tree(pid, SIGKILL);
}

}  // namespace morvellan_server::system::host
