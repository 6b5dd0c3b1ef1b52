// Ending a process tree: the process group, and every descendant found under /proc (which also
// finds those that left the group, because the leader is a subreaper and adopts its orphans).
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "system/process/internal/leader.h"
#include "system/process/internal/pidfd.h"

namespace morvellan_server::system::process::detail {
namespace {

struct ProcStat {
    pid_t pid = 0;
    pid_t ppid = 0;
    unsigned long long start = 0;  // start time in clock ticks since boot: with the pid, an identity
};

std::optional<ProcStat> read_stat(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buffer[1024];
    ssize_t n;
    do {
        n = ::read(fd, buffer, sizeof buffer - 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    buffer[n] = '\0';
    // The command name may hold spaces and parentheses; the fields follow its last ')'.
    const char* p = std::strrchr(buffer, ')');
    if (p == nullptr) return std::nullopt;
    ++p;
    ProcStat stat;
    stat.pid = pid;
    // Fields after the name: state(0) ppid(1) ... starttime(19).
    for (int field = 0; field <= 19; ++field) {
        while (*p == ' ') ++p;
        if (*p == '\0') return std::nullopt;
        if (field == 1) stat.ppid = static_cast<pid_t>(std::strtol(p, nullptr, 10));
        if (field == 19) stat.start = std::strtoull(p, nullptr, 10);
        while (*p != ' ' && *p != '\0') ++p;
    }
    return stat;
}

std::vector<ProcStat> descendants_of(pid_t root) {
    std::unordered_multimap<pid_t, ProcStat> children;
    if (DIR* dir = ::opendir("/proc")) {
        while (dirent* entry = ::readdir(dir)) {
            char* end = nullptr;
            const long pid = std::strtol(entry->d_name, &end, 10);
            if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
            if (auto stat = read_stat(static_cast<pid_t>(pid))) children.emplace(stat->ppid, *stat);
        }
        ::closedir(dir);
    }
    std::vector<ProcStat> found;
    std::vector<pid_t> queue{root};
    while (!queue.empty()) {
        const pid_t parent = queue.back();
        queue.pop_back();
        auto [first, last] = children.equal_range(parent);
        for (auto it = first; it != last; ++it) {
            if (it->second.pid == root) continue;
            found.push_back(it->second);
            queue.push_back(it->second.pid);
        }
    }
    return found;
}

// A pidfd for a process seen in the scan, only if it is still that process (the start time tells
// it from one that took the pid since); the pidfd then pins it. -1 when it is gone.
int pin(const ProcStat& seen) {
    const int fd = detail::pidfd_open(seen.pid, 0);
    if (fd < 0) return -1;
    if (auto now = read_stat(seen.pid); now && now->start == seen.start) return fd;
    ::close(fd);
    return -1;
}

}  // namespace

void signal_tree(pid_t pid, int pidfd, int signal) {
    // Descendants are found and pinned before anything is signalled: once the leader dies its
    // children move to another parent.
    std::set<std::pair<pid_t, unsigned long long>> seen;
    std::vector<ProcStat> signalled;
    const int rounds = signal == SIGKILL ? 4 : 1;
    for (int round = 0; round < rounds; ++round) {
        std::vector<int> pinned;
        for (const ProcStat& process : descendants_of(pid)) {
            if (!seen.insert({process.pid, process.start}).second) continue;
            if (const int fd = pin(process); fd >= 0) {
                pinned.push_back(fd);
                signalled.push_back(process);
            }
        }
        // The pid is pinned as a group id while the leader is unreaped, so this cannot reach strangers.
        ::killpg(pid, signal);
        detail::pidfd_send_signal(pidfd, signal);
        for (const int fd : pinned) {
            detail::pidfd_send_signal(fd, signal);
            ::close(fd);
        }
        if (pinned.empty() && round > 0) break;
    }
    // A stopped process acts on a polite signal only once it runs again.
    if (signal != SIGKILL && signal != SIGCONT) {
        ::killpg(pid, SIGCONT);
        detail::pidfd_send_signal(pidfd, SIGCONT);
        for (const ProcStat& process : signalled) {
            if (const int fd = pin(process); fd >= 0) {
                detail::pidfd_send_signal(fd, SIGCONT);
                ::close(fd);
            }
        }
    }
}

}  // namespace morvellan_server::system::process::detail
