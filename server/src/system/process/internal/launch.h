// Inside the process layer: what runs in a new child before exec, and the job supervisor. All of it
// makes raw system calls only, as a copy of a threaded process must.
#pragma once

#include <sys/types.h>

#include "system/process/internal/raw_tree.h"

namespace morvellan_server::system::process::detail {

struct ChildPlan {
    const char* path;
    char* const* argv;
    char* const* envp;
    const char* cwd;
    int stdio[3];  // -1 keeps the inherited stream
    int error_fd;
    bool new_session;
    bool controlling_terminal = false;  // stdio[0] becomes the controlling terminal (with new_session)
    int cgroup_procs = -1;              // a cgroup.procs the child joins before it runs
    pid_t parent = 0;                   // when set, the child dies with this parent (PR_SET_PDEATHSIG)
    unsigned long default_signals = 0;  // a mask of signals the child sets back to their default
};

// Starts the plan in a child that shares our memory until exec; its pid, or -1 with errno.
pid_t vfork_exec(const ChildPlan* plan);

struct SupervisorPlan {
    ChildPlan command;
    int lifeline = -1;  // the read end: end-of-file ends the job
    int report = -1;    // the write end for SupervisorReport records
    int cgroup_kill = -1;
    int cgroup_parent = -1;  // the folder holding the job's cgroup, removed once empty
    const char* cgroup_name = nullptr;
};

// Starts the supervisor: a copy of this process that starts the command below it and reports on
// it, and ends the whole job when the lifeline closes. Its pid, or -1 with errno.
pid_t clone_supervisor(SupervisorPlan* plan);

}  // namespace morvellan_server::system::process::detail
