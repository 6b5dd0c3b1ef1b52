#include "system/scope/job.h"

#include <csignal>

namespace morvellan_server::system::scope {

void Job::terminate() {
    if (ended_.exchange(true)) return;
    tree_.signal_tree(SIGKILL);
    // Reaches what left the tree's ancestry, which only the scope still holds.
    if (unit_) scopes_->systemctl_user({"stop", "--no-block", *unit_});
}

Result<JobChild> spawn_in_job(process::Command command, process::Stdio stdin_stream) {
    return spawn_in_job(std::move(command), std::move(stdin_stream), process_scopes());
}

Result<JobChild> spawn_in_job(process::Command command, process::Stdio stdin_stream, Scopes& scopes) {
    WrappedCommand wrapped = scopes.wrap(std::move(command), "command", "3s");
    wrapped.command.stdin_stream = stdin_stream;
    wrapped.command.stdout_stream = process::PipeStream{};
    wrapped.command.stderr_stream = process::PipeStream{};
    auto child = MV_TRY(process::spawn(wrapped.command));
    auto job = std::make_shared<Job>(child.tree(), std::move(wrapped.unit), scopes);
    const pid_t pid = child.pid();
    return JobChild{std::move(child), std::move(job), pid};
}

}  // namespace morvellan_server::system::scope
