// Commands whose whole tree ends at the latest when the owner lets go (the kill-on-close job).
// The command runs below a supervisor of ours that ends everything it started when the job goes or
// when this application dies; where this machine lets us make cgroups, the job is also a cgroup
// ended with cgroup.kill, which reaches its processes wherever they moved.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "result.h"
#include "system/process/process.h"
#include "system/scope/cgroup.h"
#include "system/scope/scope.h"

namespace morvellan_server::system::scope {

class Job {
public:
    Job(process::TreeHandle tree, std::optional<std::string> unit, Scopes& scopes,
        std::unique_ptr<JobCgroup> cgroup = nullptr)
        : tree_(std::move(tree)), unit_(std::move(unit)), scopes_(&scopes), cgroup_(std::move(cgroup)) {}
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    // Inside a scope this runs systemctl: let go of a job with no lock held.
    ~Job() { terminate(); }

    // Ends every process of the job now; later calls do nothing.
    void terminate();
    // Whether a process of the job still lives, the command or what it left behind, wherever it
    // moved (a zombie does not count): the cgroup's `populated`, else the supervisor's descendants.
    bool has_processes() const;
    const std::optional<std::string>& unit() const { return unit_; }
    // The job's cgroup folder, when it has one.
    std::optional<std::filesystem::path> cgroup() const;

private:
    process::TreeHandle tree_;
    std::optional<std::string> unit_;
    Scopes* scopes_;
    std::unique_ptr<JobCgroup> cgroup_;
    std::atomic<bool> ended_{false};
};

struct JobChild {
    process::Child child;  // standard output and standard error are pipes
    std::shared_ptr<Job> job;
    pid_t pid = -1;
};

// Starts the command in a scope labelled "command" (stop time-out "3s") where scopes exist.
Result<JobChild> spawn_in_job(process::Command command, process::Stdio stdin_stream);
Result<JobChild> spawn_in_job(process::Command command, process::Stdio stdin_stream, Scopes& scopes);
Result<JobChild> spawn_in_job(process::Command command, process::Stdio stdin_stream, Scopes& scopes,
                              const JobHost& host);

}  // namespace morvellan_server::system::scope
