// Commands whose whole tree ends at the latest when the owner lets go: the kill-on-close job is
// the child's process group and descendants, plus its scope where there is one.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "result.h"
#include "system/process/process.h"
#include "system/scope/scope.h"

namespace morvellan_server::system::scope {

class Job {
  public:
    Job(process::TreeHandle tree, std::optional<std::string> unit, Scopes& scopes)
        : tree_(std::move(tree)), unit_(std::move(unit)), scopes_(&scopes) {}
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    // Inside a scope this runs systemctl: let go of a job with no lock held.
    ~Job() { terminate(); }

    // Ends every process of the job now; later calls do nothing.
    void terminate();
    const std::optional<std::string>& unit() const { return unit_; }

  private:
    process::TreeHandle tree_;
    std::optional<std::string> unit_;
    Scopes* scopes_;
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

}  // namespace morvellan_server::system::scope
