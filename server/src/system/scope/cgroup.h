// Job cgroups, and the start every helper of the application goes through: below a supervisor and,
// where this machine lets us make cgroups, in a cgroup of its own, so it ends with the application
// however the application ends.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "result.h"
#include "system/process/process.h"

namespace morvellan_server::system::scope {

// Where jobs can be cgroups: our own cgroup v2 folder when we may make cgroups in it.
struct JobHost {
    std::optional<std::filesystem::path> cgroup_parent;
    // Reads /proc/self/cgroup and /proc/self/mountinfo.
    static JobHost detect();
};

// The host's, detected once.
const JobHost& job_host();

// A job's own cgroup; removed once its processes are gone.
class JobCgroup {
public:
    // Nothing when the folder cannot be made or has no cgroup.kill.
    static std::unique_ptr<JobCgroup> create(const std::filesystem::path& parent);
    JobCgroup(const JobCgroup&) = delete;
    JobCgroup& operator=(const JobCgroup&) = delete;
    ~JobCgroup();

    process::JobCgroup join() const;
    // Ends every process in it and waits (briefly) until it is empty.
    void kill();
    // Whether a live process is in it; nothing when cgroup.events cannot be read.
    std::optional<bool> populated() const;
    const std::filesystem::path& path() const { return path_; }

private:
    JobCgroup() = default;
    std::filesystem::path path_;
    process::Fd parent_;
    process::Fd procs_;
    process::Fd kill_;
};

// Starts the command through process::spawn_supervised, in a new cgroup of the host's where
// job_host() allows one (the supervisor ends and removes it). Everything the command starts ends
// when the last handle to the child goes, or when this application dies, even by SIGKILL. A
// cgroup the command cannot join is given up with a warning, and the command runs below its
// supervisor alone.
Result<process::Child> spawn_supervised(const process::Command& command);
Result<process::Child> spawn_supervised(const process::Command& command, const JobHost& host);

}  // namespace morvellan_server::system::scope
