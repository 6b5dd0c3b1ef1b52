// Running part of a test in a forked child: a writer that can be killed, or work inside a
// private mount namespace (a tiny tmpfs, a read-only bind mount) that the rest of the machine
// never sees.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

namespace morvellan_test {

// Starts the body in a forked child, which ends with _exit when the body returns.
inline pid_t fork_child(const std::function<void()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        body();
        ::_exit(0);
    }
    return pid;
}

// Runs the body in a forked child and gives back the text it returned, once the child has ended:
// for measures, such as peak memory, that must not count what the test process holds.
inline std::string report_from_child(const std::function<std::string()>& body) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return "pipe failed";
    const pid_t pid = fork_child([&] {
        ::close(pipe_fds[0]);
        const std::string report = body();
        if (::write(pipe_fds[1], report.data(), report.size()) < 0) ::_exit(2);
    });
    ::close(pipe_fds[1]);
    std::string report;
    char buffer[256];
    for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        report.append(buffer, static_cast<std::size_t>(got));
    ::close(pipe_fds[0]);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return "the child was lost: " + report;
    return report;
}

inline bool write_whole(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// A private mount namespace for this process, as root or through a user namespace.
inline bool enter_private_mounts() {
    if (::unshare(CLONE_NEWNS) != 0) {
        const uid_t uid = ::getuid();
        const gid_t gid = ::getgid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
        write_whole("/proc/self/setgroups", "deny");
        if (!write_whole("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1")) return false;
        if (!write_whole("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) return false;
    }
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Runs the body in a child with private mounts. The body returns "" when all went well, or what
// went wrong; nothing means mounts are not possible on this machine.
inline std::optional<std::string> in_private_mounts(const std::function<std::string()>& body) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        if (!enter_private_mounts()) ::_exit(77);
        const std::string report = body();
        if (::write(pipe_fds[1], report.data(), report.size()) < 0) ::_exit(2);
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string report;
    char buffer[512];
    for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        report.append(buffer, static_cast<std::size_t>(got));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return std::nullopt;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child failed: " + report;
    return report;
}

}  // namespace morvellan_test
