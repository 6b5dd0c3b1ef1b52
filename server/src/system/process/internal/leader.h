// Inside the process layer: the record of one unreaped child and the registry that owns it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "result.h"
#include "system/process/child.h"
#include "system/process/internal/raw_tree.h"

namespace morvellan_server::system::process::detail {

// A job's supervisor: our direct child, the subreaper of everything the job starts. It ends the
// whole job when its end of the lifeline reads end-of-file (we let go, or we died).
struct Supervisor {
    pid_t pid = -1;
    int pidfd = -1;
    unsigned long long start = 0;
    std::atomic<int> lifeline{-1};  // our write end
    int status = -1;                // its reports, read without blocking once started
};

// What a supervisor writes on its report pipe: one record per write, so each arrives whole.
struct SupervisorReport {
    static constexpr int kStarted = 1;  // value: the command's pid
    static constexpr int kFailed = 2;   // value: the errno of the start
    static constexpr int kExited = 3;   // value: the exit code
    static constexpr int kKilled = 4;   // value: the signal
    int kind;
    int value;
};

struct Leader {
    Leader(pid_t pid_, int pidfd_) : pid(pid_), pidfd(pidfd_) {}
    ~Leader();
    const pid_t pid;
    const int pidfd;
    unsigned long long start = 0;
    std::unique_ptr<Supervisor> supervisor;  // set for a supervised job, before registration
    std::mutex mutex;
    std::optional<ExitStatus> status;  // seen with WNOWAIT; the child is still unreaped
    std::mutex stop_mutex;
    // What polite stops found, still pinned, for the forced stop that may follow.
    MemberSet polite;

    // The descriptor of our own direct child: the one to wait on and reap.
    int child_pidfd() const { return supervisor ? supervisor->pidfd : pidfd; }
    pid_t child_pid() const { return supervisor ? supervisor->pid : pid; }
};

// Observes the exit without reaping.
Result<std::optional<ExitStatus>> poll_exit(Leader& leader);

// Records a freshly started child; the registry keeps it until it is reaped.
std::shared_ptr<Leader> register_child(std::shared_ptr<Leader> leader);

// One holder lets go; the child is reaped once it has exited and nobody else holds it.
void release(std::shared_ptr<Leader> leader);

std::shared_ptr<Leader> find(pid_t pid);

// Ends the tree with the signal. A polite signal reaches everything found (the processes are
// stopped first, so the scan is complete) and remembers it; SIGKILL also ends what earlier polite
// stops found. Without the leader, only what the polite stops found (and what that started) is ended.
void signal_tree(Leader& leader, int signal, bool with_leader = true);

}  // namespace morvellan_server::system::process::detail
