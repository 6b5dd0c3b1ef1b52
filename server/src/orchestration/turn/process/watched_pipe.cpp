#include "orchestration/turn/process/watched_pipe.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "orchestration/turn/process/timings.h"

namespace morvellan_server::orchestration::turn::process {

WatchedPipe::WatchedPipe(system::process::Fd pipe, system::process::TreeHandle leader)
    : pipe_(std::move(pipe)), leader_(std::move(leader)) {
    // The handle keeps the leader unreaped, so this pid is still the leader's.
    if (leader_) exit_.reset(static_cast<int>(::syscall(SYS_pidfd_open, leader_.pid(), 0U)));
    if (!exit_.valid()) leader_gone_ = !leader_;
}

std::size_t WatchedPipe::read(char* buffer, std::size_t size) {
    while (!ended_ && pipe_.valid()) {
        pollfd fds[2] = {{pipe_.get(), POLLIN, 0}, {exit_.get(), POLLIN, 0}};
        const bool watch_exit = exit_.valid() && !leader_gone_;
        // Silence counts only once the leader has exited and only when we watch it at all.
        const int timeout = leader_gone_ && leader_ ? static_cast<int>(timings().exit_silence.count()) : -1;
        const int ready = ::poll(fds, watch_exit ? 2 : 1, watch_exit ? -1 : timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            ended_ = true;
            break;
        }
        if (ready == 0) {
            // The leader is gone and something of its tree still holds the pipe, silent.
            if (!tree_ended_) {
                leader_.signal_tree(SIGKILL);
                tree_ended_ = true;
                continue;
            }
            ended_ = true;
            break;
        }
        if (fds[0].revents != 0) {
            const ssize_t got = ::read(pipe_.get(), buffer, size);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                ended_ = true;
                break;
            }
            return static_cast<std::size_t>(got);
        }
        if (watch_exit && fds[1].revents != 0) leader_gone_ = true;
    }
    return 0;
}

}  // namespace morvellan_server::orchestration::turn::process
