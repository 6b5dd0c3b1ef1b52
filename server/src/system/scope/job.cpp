#include "system/scope/job.h"

#include <csignal>

#include "logging/log.h"

namespace morvellan_server::system::scope {
namespace {

Result<JobChild> start(process::Command command, process::Stdio stdin_stream, Scopes& scopes,
                       std::unique_ptr<JobCgroup> cgroup) {
    WrappedCommand wrapped = scopes.wrap(std::move(command), "command", "3s");
    wrapped.command.stdin_stream = stdin_stream;
    wrapped.command.stdout_stream = process::PipeStream{};
    wrapped.command.stderr_stream = process::PipeStream{};
    auto child = MV_TRY(process::spawn_supervised(wrapped.command, cgroup ? cgroup->join() : process::JobCgroup{}));
    auto job = std::make_shared<Job>(child.tree(), std::move(wrapped.unit), scopes, std::move(cgroup));
    const pid_t pid = child.pid();
    return JobChild{std::move(child), std::move(job), pid};
}

}  // namespace

std::optional<std::filesystem::path> Job::cgroup() const {
    if (!cgroup_) return std::nullopt;
    return cgroup_->path();
}

void Job::terminate() {
    if (ended_.exchange(true)) return;
    if (cgroup_) cgroup_->kill();
    tree_.signal_tree(SIGKILL);
    // Reaches what left the tree's ancestry, which only the scope still holds.
    if (unit_) scopes_->systemctl_user({"stop", "--no-block", *unit_});
}

Result<JobChild> spawn_in_job(process::Command command, process::Stdio stdin_stream) {
    return spawn_in_job(std::move(command), std::move(stdin_stream), process_scopes());
}

Result<JobChild> spawn_in_job(process::Command command, process::Stdio stdin_stream, Scopes& scopes) {
    return spawn_in_job(std::move(command), std::move(stdin_stream), scopes, job_host());
}

Result<JobChild> spawn_in_job(process::Command command, process::Stdio stdin_stream, Scopes& scopes,
                              const JobHost& host) {
    if (host.cgroup_parent) {
        if (auto cgroup = JobCgroup::create(*host.cgroup_parent)) {
            auto started = start(command, stdin_stream, scopes, std::move(cgroup));
            if (started) return started;
            auto unbound = start(std::move(command), std::move(stdin_stream), scopes, nullptr);
            if (unbound) logging::warn(kLogTarget, "a job could not join its cgroup: " + started.error());
            return unbound;
        }
    }
    return start(std::move(command), std::move(stdin_stream), scopes, nullptr);
}

}  // namespace morvellan_server::system::scope
