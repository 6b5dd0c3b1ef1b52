// Inside the process layer: the record of one unreaped child and the registry that owns it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>

#include "result.h"
#include "system/process/child.h"

namespace morvellan_server::system::process::detail {

struct Leader {
    Leader(pid_t pid_, int pidfd_) : pid(pid_), pidfd(pidfd_) {}
    const pid_t pid;
    const int pidfd;
    std::mutex mutex;
    std::optional<ExitStatus> status;  // seen with WNOWAIT; the child is still unreaped
};

// Observes the exit without reaping.
Result<std::optional<ExitStatus>> poll_exit(Leader& leader);

// Records a freshly started child; the registry keeps it until it is reaped.
std::shared_ptr<Leader> register_child(pid_t pid, int pidfd);

// One holder lets go; the child is reaped once it has exited and nobody else holds it.
void release(std::shared_ptr<Leader> leader);

std::shared_ptr<Leader> find(pid_t pid);

// Signals the group led by pid and every descendant of pid found under /proc, then the leader.
void signal_tree(pid_t pid, int pidfd, int signal);

}  // namespace morvellan_server::system::process::detail
