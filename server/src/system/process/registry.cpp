// The registry of unreaped children and the reaper thread for children whose owners are gone.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <unordered_map>
#include <vector>

#include "logging/thread.h"
#include "system/os_error.h"
#include "system/process/internal/leader.h"

namespace morvellan_server::system::process::detail {
namespace {

constexpr std::string_view kLogTarget = "morvellan_server::system::process";

ExitStatus status_from(const siginfo_t& info) {
    ExitStatus status;
    if (info.si_code == CLD_EXITED) {
        status.code = info.si_status;
    } else {
        status.signal = info.si_status;
    }
    return status;
}

// Leaked on purpose: children may outlive static destruction, and the reaper never stops.
class Registry {
public:
    static Registry& get() {
        static Registry* registry = new Registry;
        return *registry;
    }

    std::shared_ptr<Leader> add(std::shared_ptr<Leader> leader) {
        std::lock_guard lock(mutex_);
        children_[leader->child_pid()] = leader;
        return leader;
    }

    std::shared_ptr<Leader> find(pid_t pid) {
        std::lock_guard lock(mutex_);
        if (auto it = children_.find(pid); it != children_.end()) return it->second;
        // A job's command is the supervisor's child, not ours: once the supervisor is gone its pid
        // may be given out again, so our own children (the keys) win over it.
        for (const auto& [key, leader] : children_) {
            if (leader->supervisor && leader->pid == pid) return leader;
        }
        return nullptr;
    }

    void release(std::shared_ptr<Leader> leader) {
        std::unique_lock lock(mutex_);
        const pid_t pid = leader->child_pid();
        leader.reset();
        auto it = children_.find(pid);
        if (it == children_.end() || it->second.use_count() != 1) return;
        if (reap_if_exited(it)) return;
        lock.unlock();
        wake_reaper();
    }

private:
    Registry() = default;

    // Called with the lock held, for an entry only the registry holds.
    bool reap_if_exited(std::unordered_map<pid_t, std::shared_ptr<Leader>>::iterator it) {
        Leader& leader = *it->second;
        // Nobody holds the job any more: its supervisor ends it.
        if (leader.supervisor) {
            if (const int fd = leader.supervisor->lifeline.exchange(-1); fd >= 0) ::close(fd);
        }
        const auto child = static_cast<id_t>(leader.child_pidfd());
        siginfo_t info{};
        int waited;
        while ((waited = ::waitid(static_cast<idtype_t>(P_PIDFD), child, &info, WEXITED | WNOHANG | WNOWAIT)) < 0 &&
               errno == EINTR) {}
        if (waited == 0 && info.si_pid == 0) return false;
        // Exited, or the wait failed (the child is not ours to wait for any more): forget it.
        while (::waitid(static_cast<idtype_t>(P_PIDFD), child, &info, WEXITED | WNOHANG) < 0 && errno == EINTR) {}
        children_.erase(it);
        return true;
    }

    void wake_reaper() {
        std::call_once(reaper_started_, [this] {
            wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            logging::spawn_detached("process-reaper", kLogTarget, [this] { reap_loop(); });
        });
        if (wake_fd_ >= 0) {
            const std::uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
        }
    }

    void reap_loop() {
        for (;;) {
            std::vector<pollfd> fds;
            fds.push_back({wake_fd_, POLLIN, 0});
            {
                std::lock_guard lock(mutex_);
                for (auto it = children_.begin(); it != children_.end();) {
                    auto next = std::next(it);
                    if (it->second.use_count() == 1 && !reap_if_exited(it)) {
                        fds.push_back({it->second->child_pidfd(), POLLIN, 0});
                    }
                    it = next;
                }
            }
            while (::poll(fds.data(), fds.size(), -1) < 0 && errno == EINTR) {}
            std::uint64_t count;
            [[maybe_unused]] ssize_t n = ::read(wake_fd_, &count, sizeof count);
        }
    }

    std::mutex mutex_;
    std::unordered_map<pid_t, std::shared_ptr<Leader>> children_;  // by the pid of our own child
    std::once_flag reaper_started_;
    int wake_fd_ = -1;
};

}  // namespace

Leader::~Leader() {
    ::close(pidfd);
    if (supervisor) {
        ::close(supervisor->pidfd);
        ::close(supervisor->status);
        if (const int fd = supervisor->lifeline.exchange(-1); fd >= 0) ::close(fd);
    }
}

Result<std::optional<ExitStatus>> poll_exit(Leader& leader) {
    std::lock_guard lock(leader.mutex);
    if (leader.status) return leader.status;
    if (leader.supervisor) {
        SupervisorReport report{};
        for (;;) {
            const ssize_t n = ::read(leader.supervisor->status, &report, sizeof report);
            if (n == static_cast<ssize_t>(sizeof report)) {
                if (report.kind == SupervisorReport::kExited) leader.status = ExitStatus{report.value, std::nullopt};
                if (report.kind == SupervisorReport::kKilled) leader.status = ExitStatus{std::nullopt, report.value};
                if (leader.status) return leader.status;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return std::optional<ExitStatus>();
            // The supervisor died without a report: the command died with it (its parent-death signal).
            leader.status = ExitStatus{std::nullopt, SIGKILL};
            return leader.status;
        }
    }
    siginfo_t info{};
    for (;;) {
        if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(leader.pidfd), &info,
                     WEXITED | WNOHANG | WNOWAIT) == 0) {
            break;
        }
        if (errno != EINTR) return os_error(errno);
    }
    if (info.si_pid == 0) return std::optional<ExitStatus>();
    leader.status = status_from(info);
    return leader.status;
}

std::shared_ptr<Leader> register_child(std::shared_ptr<Leader> leader) {
    return Registry::get().add(std::move(leader));
}

void release(std::shared_ptr<Leader> leader) {
    if (leader) Registry::get().release(std::move(leader));
}

std::shared_ptr<Leader> find(pid_t pid) { return Registry::get().find(pid); }

}  // namespace morvellan_server::system::process::detail
