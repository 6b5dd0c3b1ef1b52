// The process layer: every program the application starts goes through spawn.
//
// The child leads its own process group and is a subreaper for its descendants, so programs that
// detach (double fork, setsid) stay below it and are ended with its tree. Every descriptor the
// layer makes is close-on-exec; the child gets only its three standard streams. A child is reaped
// only when the last handle to it is gone (a background thread reaps it once it exits), so a pid
// seen through a handle is never a reused one.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"
#include "system/process/child.h"
#include "system/process/command.h"
#include "system/process/fd.h"

namespace morvellan_server::system::process {

Result<Child> spawn(const Command& command);

// A cgroup a supervised job's processes join; descriptors stay the caller's. -1 where there is none.
struct JobCgroup {
    int procs = -1;   // its cgroup.procs, written by the command before it runs
    int kill = -1;    // its cgroup.kill
    int parent = -1;  // the folder holding it, to remove it once empty
    std::string name;
};

// Starts the command below a supervisor: a process of ours that is the subreaper of everything the
// command starts and ends all of it when the last handle goes, or when this process dies (its end
// of a pipe closes). The command dies with the supervisor. The child's pid and status are the
// command's; the tree's signals reach the whole job.
Result<Child> spawn_supervised(const Command& command, const JobCgroup& cgroup = {});

// Starts the command and waits for it to exit.
Result<ExitStatus> run_to_exit(const Command& command);

// The handle of an unreaped child started by spawn, or nothing for any other pid.
std::optional<TreeHandle> find_tree(pid_t pid);

// Looks a program up the way spawn does: a name with "/" is taken relative to the base folder,
// any other name is searched on the PATH list (relative and empty entries against the base folder).
// The first regular, executable file wins.
std::optional<std::filesystem::path> find_executable(std::string_view name, std::string_view path_list,
                                                     const std::filesystem::path& base);

}  // namespace morvellan_server::system::process
