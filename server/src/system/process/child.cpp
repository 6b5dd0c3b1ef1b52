#include "system/process/child.h"

#include <poll.h>

#include <cerrno>
#include <csignal>

#include "system/os_error.h"
#include "system/process/internal/leader.h"
#include "system/process/internal/pidfd.h"

namespace morvellan_server::system::process {

TreeHandle& TreeHandle::operator=(const TreeHandle& other) {
    if (this != &other) {
        release();
        leader_ = other.leader_;
    }
    return *this;
}

TreeHandle& TreeHandle::operator=(TreeHandle&& other) noexcept {
    if (this != &other) {
        release();
        leader_ = std::move(other.leader_);
    }
    return *this;
}

TreeHandle::~TreeHandle() { release(); }

void TreeHandle::release() { detail::release(std::move(leader_)); }

pid_t TreeHandle::pid() const { return leader_ ? leader_->pid : -1; }

void TreeHandle::signal_tree(int signal) const {
    if (leader_) detail::signal_tree(*leader_, signal);
}

void TreeHandle::kill_found_at_polite_stops() const {
    if (leader_) detail::signal_tree(*leader_, SIGKILL, false);
}

void TreeHandle::signal(int signal) const {
    if (leader_) detail::pidfd_send_signal(leader_->pidfd, signal);
}

Result<std::optional<ExitStatus>> TreeHandle::try_wait() const {
    if (!leader_) return fail("The process handle is empty.");
    return detail::poll_exit(*leader_);
}

Result<std::optional<ExitStatus>> TreeHandle::wait_until(std::chrono::steady_clock::time_point deadline) const {
    if (!leader_) return fail("The process handle is empty.");
    for (;;) {
        auto status = detail::poll_exit(*leader_);
        if (!status || status.value()) return status;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::optional<ExitStatus>();
        pollfd fd{leader_->supervisor ? leader_->supervisor->status : leader_->pidfd, POLLIN, 0};
        const int timeout = left.count() > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left.count());
        if (::poll(&fd, 1, timeout) < 0 && errno != EINTR) return os_error(errno);
    }
}

Result<ExitStatus> Child::wait() const {
    for (;;) {
        auto status = MV_TRY(tree_.wait_until(std::chrono::steady_clock::now() + std::chrono::hours(24)));
        if (status) return *status;
    }
}

}  // namespace morvellan_server::system::process
