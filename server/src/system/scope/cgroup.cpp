#include "system/scope/cgroup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "logging/log.h"
#include "system/lines.h"
#include "system/uuid.h"

namespace morvellan_server::system::scope {
namespace {

constexpr std::string_view kLogTarget = "morvellan_server::system::scope";

std::string read_small(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The cgroup v2 mount point, from the mount table: the fifth field of the line whose file system
// (after the " - " separator) is cgroup2.
std::optional<std::filesystem::path> cgroup2_mount(const std::string& mountinfo) {
    for (std::string_view line : Lines(mountinfo)) {
        const std::size_t dash = line.find(" - ");
        if (dash == std::string_view::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
        std::istringstream fields{std::string(line.substr(0, dash))};
        std::string field, mount_point;
        for (int i = 0; i < 5 && fields >> field; ++i) mount_point = field;
        if (!mount_point.empty() && mount_point.find('\\') == std::string::npos) return mount_point;
    }
    return std::nullopt;
}

}  // namespace

JobHost JobHost::detect() {
    JobHost host;
    const std::string own = read_small("/proc/self/cgroup");
    for (std::string_view line : Lines(own)) {
        if (line.rfind("0::/", 0) != 0) continue;
        auto mount = cgroup2_mount(read_small("/proc/self/mountinfo"));
        if (!mount) break;
        std::filesystem::path dir = *mount / line.substr(4);
        if (::access(dir.c_str(), W_OK) == 0) host.cgroup_parent = std::move(dir);
        break;
    }
    return host;
}

const JobHost& job_host() {
    static const JobHost host = [] {
        JobHost detected = JobHost::detect();
        if (auto probe = detected.cgroup_parent ? JobCgroup::create(*detected.cgroup_parent) : nullptr; !probe) {
            detected.cgroup_parent.reset();
        }
        logging::info(kLogTarget, detected.cgroup_parent
                                      ? "jobs are cgroups under " + detected.cgroup_parent->string()
                                      : std::string("jobs are held by their supervisors alone: no cgroup of ours"));
        return detected;
    }();
    return host;
}

std::unique_ptr<JobCgroup> JobCgroup::create(const std::filesystem::path& parent) {
    std::unique_ptr<JobCgroup> cgroup(new JobCgroup);
    const std::string name = "morvellan-job-" + system::new_uuid();
    cgroup->parent_.reset(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!cgroup->parent_ || ::mkdirat(cgroup->parent_.get(), name.c_str(), 0755) != 0) return nullptr;
    cgroup->path_ = parent / name;
    cgroup->procs_.reset(::open((cgroup->path_ / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
    cgroup->kill_.reset(::open((cgroup->path_ / "cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC));
    if (!cgroup->procs_ || !cgroup->kill_) return nullptr;  // the destructor removes the folder
    return cgroup;
}

JobCgroup::~JobCgroup() {
    if (!path_.empty()) ::rmdir(path_.c_str());
}

process::JobCgroup JobCgroup::join() const {
    return process::JobCgroup{procs_.get(), kill_.get(), parent_.get(), path_.filename().string()};
}

void JobCgroup::kill() {
    [[maybe_unused]] ssize_t n = ::write(kill_.get(), "1", 1);
    // The kill is asynchronous; the folder can go once the kernel says it is empty.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        if (read_small(path_ / "cgroup.events").find("populated 0") != std::string::npos) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::optional<bool> JobCgroup::populated() const {
    const std::string events = read_small(path_ / "cgroup.events");
    if (events.find("populated 1") != std::string::npos) return true;
    if (events.find("populated 0") != std::string::npos) return false;
    return std::nullopt;
}

Result<process::Child> spawn_supervised(const process::Command& command) {
    return scope::spawn_supervised(command, job_host());
}

Result<process::Child> spawn_supervised(const process::Command& command, const JobHost& host) {
    std::unique_ptr<JobCgroup> cgroup = host.cgroup_parent ? JobCgroup::create(*host.cgroup_parent) : nullptr;
    if (!cgroup) return process::spawn_supervised(command);
    // The supervisor holds the cgroup from here on; ours goes with this frame.
    auto started = process::spawn_supervised(command, cgroup->join());
    if (started) return started;
    auto unbound = process::spawn_supervised(command);
    if (unbound) logging::warn(kLogTarget, "a job could not join its cgroup: " + started.error());
    return unbound;
}

}  // namespace morvellan_server::system::scope
