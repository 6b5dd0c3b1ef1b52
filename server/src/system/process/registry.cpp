// The registry of unreaped children and the reaper thread for children whose owners are gone.
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>
#include <unordered_map>
#include <vector>

#include "system/os_error.h"
#include "system/process/internal/leader.h"

namespace morvellan_server::system::process::detail {
namespace {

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

    std::shared_ptr<Leader> add(pid_t pid, int pidfd) {
        auto leader = std::make_shared<Leader>(pid, pidfd);
        std::lock_guard lock(mutex_);
        children_[pid] = leader;
        return leader;
    }

    std::shared_ptr<Leader> find(pid_t pid) {
        std::lock_guard lock(mutex_);
        auto it = children_.find(pid);
        return it == children_.end() ? nullptr : it->second;
    }

    void release(std::shared_ptr<Leader> leader) {
        std::unique_lock lock(mutex_);
        const pid_t pid = leader->pid;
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
        auto exited = poll_exit(leader);
        if (exited && !exited.value()) return false;
        // Exited, or the wait failed (the child is not ours to wait for any more): forget it.
        siginfo_t info{};
        while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(leader.pidfd), &info,
                        WEXITED | WNOHANG) < 0 &&
               errno == EINTR) {
        }
        ::close(leader.pidfd);
        children_.erase(it);
        return true;
    }

    void wake_reaper() {
        std::call_once(reaper_started_, [this] {
            wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            std::thread([this] { reap_loop(); }).detach();
        });
        if (wake_fd_ >= 0) {
            const std::uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
        }
    }

    void reap_loop() {
        pthread_setname_np(pthread_self(), "process-reaper");
        for (;;) {
            std::vector<pollfd> fds;
            fds.push_back({wake_fd_, POLLIN, 0});
            {
                std::lock_guard lock(mutex_);
                for (auto it = children_.begin(); it != children_.end();) {
                    auto next = std::next(it);
                    if (it->second.use_count() == 1 && !reap_if_exited(it)) {
                        fds.push_back({it->second->pidfd, POLLIN, 0});
                    }
                    it = next;
                }
            }
            while (::poll(fds.data(), fds.size(), -1) < 0 && errno == EINTR) {
            }
            std::uint64_t count;
            [[maybe_unused]] ssize_t n = ::read(wake_fd_, &count, sizeof count);
        }
    }

    std::mutex mutex_;
    std::unordered_map<pid_t, std::shared_ptr<Leader>> children_;
    std::once_flag reaper_started_;
    int wake_fd_ = -1;
};

}  // namespace

Result<std::optional<ExitStatus>> poll_exit(Leader& leader) {
    std::lock_guard lock(leader.mutex);
    if (leader.status) return leader.status;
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

std::shared_ptr<Leader> register_child(pid_t pid, int pidfd) {
    return Registry::get().add(pid, pidfd);
}

void release(std::shared_ptr<Leader> leader) {
    if (leader) Registry::get().release(std::move(leader));
}

std::shared_ptr<Leader> find(pid_t pid) {
    return Registry::get().find(pid);
}

}  // namespace morvellan_server::system::process::detail
