#include "system/scope/job.h"

#include <dirent.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "logging/log.h"

namespace morvellan_server::system::scope {
namespace {

struct ProcStat {
    char state = '?';
    pid_t ppid = 0;
};

// From /proc/<pid>/stat; the name may hold ") ", so the fields start after the last ")".
std::optional<ProcStat> proc_stat(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::ostringstream text;
    text << in.rdbuf();
    const std::string line = text.str();
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos || close + 4 >= line.size()) return std::nullopt;
    std::istringstream fields(line.substr(close + 2));
    ProcStat stat;
    long ppid = 0;
    if (!(fields >> stat.state >> ppid)) return std::nullopt;
    stat.ppid = static_cast<pid_t>(ppid);
    return stat;
}

// Whether a live process has `root` among its ancestors. The supervisor is the subreaper of its
// job, so whatever the command left behind stays below it, sessions of its own included.
bool holds_live_descendant(pid_t root) {
    std::map<pid_t, ProcStat> table;
    if (DIR* dir = ::opendir("/proc")) {
        while (const dirent* entry = ::readdir(dir)) {
            char* end = nullptr;
            const long pid = std::strtol(entry->d_name, &end, 10);
            if (pid <= 0 || *end != '\0') continue;
            if (auto stat = proc_stat(entry->d_name)) table.emplace(static_cast<pid_t>(pid), *stat);
        }
        ::closedir(dir);
    }
    for (const auto& [pid, stat] : table) {
        if (stat.state == 'Z' || stat.state == 'X' || pid == root) continue;
        pid_t up = stat.ppid;
        for (std::size_t depth = 0; up > 1 && depth < table.size(); ++depth) {
            if (up == root) return true;
            auto parent = table.find(up);
            if (parent == table.end()) break;
            up = parent->second.ppid;
        }
    }
    return false;
}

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

bool Job::has_processes() const {
    // The command joins the cgroup itself just before it runs, so right after the start the cgroup
    // can still read empty: only its "populated" is taken as it is, an empty one is checked below.
    if (cgroup_) {
        if (auto populated = cgroup_->populated(); populated && *populated) return true;
    }
    if (!tree_) return false;
    // The command stays unreaped while we hold the tree, so its parent is its supervisor.
    const auto command = proc_stat(std::to_string(tree_.pid()));
    if (!command) return false;
    if (command->state != 'Z' && command->state != 'X') return true;
    // A supervisor that died took the job with it; the zombie's new parent is not one of ours.
    const auto supervisor = proc_stat(std::to_string(command->ppid));
    if (!supervisor || supervisor->ppid != ::getpid()) return false;
    return holds_live_descendant(command->ppid);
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
