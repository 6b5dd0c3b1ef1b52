#include "system/process/internal/launch.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>

#include "system/process/internal/leader.h"

namespace morvellan_server::system::process::detail {
namespace {

// The kernel's struct for rt_sigaction (not the C library's).
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};

MORVELLAN_RAW void set_disposition(int sig, void (*handler)(int)) {
    KernelSigaction action{};
    action.handler = handler;
    ::syscall(SYS_rt_sigaction, sig, &action, nullptr, 8);
}

// Handlers are the parent's code. An ignored signal stays ignored, except SIGPIPE when asked:
// ignoring it is ours, not the program's.
MORVELLAN_RAW void reset_handlers(bool reset_ignored_pipe) {
    for (int sig = 1; sig < 65; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        KernelSigaction old{};
        if (::syscall(SYS_rt_sigaction, sig, nullptr, &old, 8) != 0) continue;
        if (old.handler == SIG_DFL) continue;
        if (old.handler == SIG_IGN && !(reset_ignored_pipe && sig == SIGPIPE)) continue;
        set_disposition(sig, SIG_DFL);
    }
}

[[noreturn]] MORVELLAN_RAW void child_fail(const ChildPlan& plan) noexcept {
    int error = errno;
    ::syscall(SYS_write, plan.error_fd, &error, sizeof error);
    ::syscall(SYS_exit_group, 127);
    __builtin_unreachable();
}

[[noreturn]] MORVELLAN_RAW void child_exec(const ChildPlan& plan) noexcept {
    reset_handlers(true);
    for (int sig = 1; sig < 64; ++sig) {
        if ((plan.default_signals >> (sig - 1)) & 1UL) set_disposition(sig, SIG_DFL);
    }
    if (plan.parent != 0) {
        ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
        // The parent may have died before the death signal was armed.
        if (::syscall(SYS_getppid) != plan.parent) ::syscall(SYS_exit_group, 127);
    }
    if (plan.new_session) {
        if (::syscall(SYS_setsid) < 0) child_fail(plan);
    } else if (::syscall(SYS_setpgid, 0, 0) != 0) {
        child_fail(plan);
    }
    if (plan.cgroup_procs >= 0 && ::syscall(SYS_write, plan.cgroup_procs, "0", 1) != 1) child_fail(plan);
    ::syscall(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    if (plan.cwd != nullptr && ::syscall(SYS_chdir, plan.cwd) != 0) child_fail(plan);
    for (int target = 0; target < 3; ++target) {
        const int source = plan.stdio[target];
        if (source < 0) continue;
        if (source == target) {
            if (::syscall(SYS_fcntl, target, F_SETFD, 0) != 0) child_fail(plan);
        } else if (::syscall(SYS_dup3, source, target, 0) < 0) {
            child_fail(plan);
        }
    }
    if (plan.controlling_terminal && ::syscall(SYS_ioctl, 0, TIOCSCTTY, 0) != 0) child_fail(plan);
    // Whatever some library opened without close-on-exec stays out of the child.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    unsigned long empty_mask = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &empty_mask, nullptr, 8);
    ::syscall(SYS_execve, plan.path, plan.argv, plan.envp);
    child_fail(plan);
}

// A copy of a vfork through the C library would return into the library's frame that the child
// has overwritten, so the supervisor forks by hand.
MORVELLAN_RAW pid_t fork_exec(const ChildPlan& plan) {
    const pid_t pid = static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
    if (pid == 0) child_exec(plan);
    return pid;
}

MORVELLAN_RAW void report(const SupervisorPlan& plan, int kind, int value) {
    SupervisorReport record{kind, value};
    ::syscall(SYS_write, plan.report, &record, sizeof record);
}

MORVELLAN_RAW void pause_briefly() {
    timespec pause{0, 10'000'000};
    ::syscall(SYS_nanosleep, &pause, nullptr);
}

// Closes every descriptor from 3 up except the listed ones.
MORVELLAN_RAW void close_all_but(int* keep, int count) {
    for (int i = 1; i < count; ++i) {
        for (int j = i; j > 0 && keep[j - 1] > keep[j]; --j) {
            const int t = keep[j];
            keep[j] = keep[j - 1];
            keep[j - 1] = t;
        }
    }
    unsigned int from = 3;
    for (int i = 0; i < count; ++i) {
        if (keep[i] < static_cast<int>(from)) continue;
        if (static_cast<unsigned int>(keep[i]) > from) ::syscall(SYS_close_range, from, keep[i] - 1U, 0U);
        from = static_cast<unsigned int>(keep[i]) + 1;
    }
    ::syscall(SYS_close_range, from, ~0U, 0U);
}

// Reaps the exited orphans that came to us, but never the command: its zombie keeps its pid (and
// group id) from being given out while the application still holds it.
MORVELLAN_RAW void reap_orphans(pid_t command) {
    for (;;) {
        siginfo_t info{};
        if (::syscall(SYS_waitid, P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT, nullptr) != 0) return;
        if (info.si_pid == 0) return;
        if (info.si_pid != command) {
            ::syscall(SYS_waitid, P_PID, info.si_pid, &info, WEXITED | WNOHANG, nullptr);
            continue;
        }
        // The command's zombie hides the others from P_ALL: look for them one by one.
        reap_zombie_children(command);
        return;
    }
}

[[noreturn]] MORVELLAN_RAW void kill_job(const SupervisorPlan& plan, pid_t self, int command_pidfd, pid_t command) {
    if (plan.cgroup_kill >= 0) ::syscall(SYS_write, plan.cgroup_kill, "1", 1);
    MemberSet set;
    set.push(Member{self, start_time(self), -1, false, false});
    set.push(Member{command, start_time(command), command_pidfd, true, false});
    stop_tree(set);
    signal_members(set, SIGKILL);
    set.close_owned();
    // Everything below is dying; what is left of it comes to us and is reaped here.
    for (;;) {
        siginfo_t info{};
        const long waited = ::syscall(SYS_waitid, P_ALL, 0, &info, WEXITED, nullptr);
        if (waited != 0 && errno != EINTR) break;
    }
    if (plan.cgroup_parent >= 0) {
        for (int attempt = 0; attempt < 300; ++attempt) {
            if (::syscall(SYS_unlinkat, plan.cgroup_parent, plan.cgroup_name, AT_REMOVEDIR) == 0 || errno != EBUSY)
                break;
            pause_briefly();
        }
    }
    ::syscall(SYS_exit_group, 0);
    __builtin_unreachable();
}

[[noreturn]] MORVELLAN_RAW void supervise(SupervisorPlan& plan) {
    reset_handlers(false);
    // Ended only through its lifeline (or SIGKILL): a hangup or a stray stop request is not the
    // job's end. The command gets these back as we had them.
    const int held[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
    for (const int sig : held) {
        KernelSigaction old{};
        if (::syscall(SYS_rt_sigaction, sig, nullptr, &old, 8) == 0 && old.handler != SIG_IGN)
            plan.command.default_signals |= 1UL << (sig - 1);
        set_disposition(sig, SIG_IGN);
    }
    ::syscall(SYS_setsid);
    ::syscall(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    int keep[9] = {plan.command.stdio[0],
                   plan.command.stdio[1],
                   plan.command.stdio[2],
                   plan.lifeline,
                   plan.report,
                   plan.cgroup_kill,
                   plan.cgroup_parent,
                   plan.command.cgroup_procs,
                   -1};
    close_all_but(keep, 8);
    unsigned long child_mask = 1UL << (SIGCHLD - 1);
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &child_mask, nullptr, 8);
    const int children = static_cast<int>(::syscall(SYS_signalfd4, -1, &child_mask, 8, SFD_CLOEXEC | SFD_NONBLOCK));

    int error_pipe[2];
    if (::syscall(SYS_pipe2, error_pipe, O_CLOEXEC) != 0) {
        report(plan, SupervisorReport::kFailed, errno);
        ::syscall(SYS_exit_group, 127);
    }
    const pid_t self = static_cast<pid_t>(::syscall(SYS_getpid));
    plan.command.error_fd = error_pipe[1];
    plan.command.parent = self;
    const pid_t command = fork_exec(plan.command);
    const int start_error = errno;
    ::syscall(SYS_close, error_pipe[1]);
    if (command < 0) {
        report(plan, SupervisorReport::kFailed, start_error);
        ::syscall(SYS_exit_group, 127);
    }
    int child_error = 0;
    long got;
    do {
        got = ::syscall(SYS_read, error_pipe[0], &child_error, sizeof child_error);
    } while (got < 0 && errno == EINTR);
    ::syscall(SYS_close, error_pipe[0]);
    if (got == static_cast<long>(sizeof child_error)) {
        siginfo_t info{};
        ::syscall(SYS_waitid, P_PID, command, &info, WEXITED, nullptr);
        report(plan, SupervisorReport::kFailed, child_error);
        ::syscall(SYS_exit_group, 127);
    }
    // The command's streams are its own now: a reader must see their end when the command's are gone.
    for (const int fd : plan.command.stdio) {
        if (fd > 2) ::syscall(SYS_close, fd);
    }
    if (plan.command.cgroup_procs >= 0) ::syscall(SYS_close, plan.command.cgroup_procs);
    const int command_pidfd = static_cast<int>(::syscall(SYS_pidfd_open, command, 0U));
    report(plan, SupervisorReport::kStarted, command);

    bool reported = false;
    for (;;) {
        pollfd fds[3] = {{plan.lifeline, POLLIN, 0}, {children, POLLIN, 0}, {command_pidfd, POLLIN, 0}};
        const long ready = ::syscall(SYS_poll, fds, reported ? 2UL : 3UL, -1);
        if (ready < 0 && errno != EINTR) kill_job(plan, self, command_pidfd, command);
        if (fds[0].revents != 0) {
            char byte;
            const long n = ::syscall(SYS_read, plan.lifeline, &byte, 1UL);
            if (n <= 0 && !(n < 0 && errno == EINTR)) kill_job(plan, self, command_pidfd, command);
        }
        if (!reported && fds[2].revents != 0) {
            siginfo_t info{};
            if (::syscall(SYS_waitid, P_PIDFD, command_pidfd, &info, WEXITED | WNOHANG | WNOWAIT, nullptr) == 0 &&
                info.si_pid != 0) {
                if (info.si_code == CLD_EXITED) {
                    report(plan, SupervisorReport::kExited, info.si_status);
                } else {
                    report(plan, SupervisorReport::kKilled, info.si_status);
                }
                reported = true;
            }
        }
        if (fds[1].revents != 0) {
            signalfd_siginfo drained[8];
            while (::syscall(SYS_read, children, drained, sizeof drained) > 0) {}
            reap_orphans(command);
        }
    }
}

MORVELLAN_RAW pid_t clone_supervisor_raw(SupervisorPlan* plan) {
    const pid_t pid = static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
    if (pid == 0) supervise(*plan);
    return pid;
}

}  // namespace

__attribute__((noinline)) pid_t vfork_exec(const ChildPlan* plan) {
    const pid_t pid = vfork();
    if (pid == 0) child_exec(*plan);
    return pid;
}

__attribute__((noinline)) pid_t clone_supervisor(SupervisorPlan* plan) { return clone_supervisor_raw(plan); }

}  // namespace morvellan_server::system::process::detail
