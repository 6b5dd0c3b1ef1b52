#include "system/process/internal/raw_tree.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

namespace morvellan_server::system::process::detail {
namespace {

// The highest pid the kernel can give out (PID_MAX_LIMIT), so a table indexed by pid fits any host.
constexpr std::size_t kPidLimit = 4 * 1024 * 1024;

MORVELLAN_RAW void* map_pages(std::size_t bytes) {
    const long address =
        ::syscall(SYS_mmap, nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return address == -1 ? nullptr : reinterpret_cast<void*>(address);
}

MORVELLAN_RAW void unmap_pages(void* address, std::size_t bytes) {
    if (address != nullptr) ::syscall(SYS_munmap, address, bytes);
}

MORVELLAN_RAW int raw_close(int fd) { return static_cast<int>(::syscall(SYS_close, fd)); }

MORVELLAN_RAW int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }

MORVELLAN_RAW void pidfd_signal(int pidfd, int signal) { ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0U); }

struct Seen {
    pid_t pid;
    pid_t ppid;
    pid_t group;
    pid_t session;
    unsigned long long start;
    char state;
};

// A growable array of seen processes in pages of its own.
struct SeenList {
    Seen* data = nullptr;
    std::size_t size = 0;
    std::size_t capacity = 0;
};

MORVELLAN_RAW bool push_seen(SeenList& list, const Seen& seen) {
    if (list.size == list.capacity) {
        const std::size_t capacity = list.capacity == 0 ? 4096 : list.capacity * 2;
        auto* data = static_cast<Seen*>(map_pages(capacity * sizeof(Seen)));
        if (data == nullptr) return false;
        for (std::size_t i = 0; i < list.size; ++i) data[i] = list.data[i];
        unmap_pages(list.data, list.capacity * sizeof(Seen));
        list.data = data;
        list.capacity = capacity;
    }
    list.data[list.size++] = seen;
    return true;
}

MORVELLAN_RAW char* write_decimal(char* out, unsigned long value) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) *out++ = digits[--n];
    return out;
}

MORVELLAN_RAW unsigned long long read_number(const char*& p) {
    unsigned long long value = 0;
    bool negative = false;
    if (*p == '-') {
        negative = true;
        ++p;
    }
    while (*p >= '0' && *p <= '9') value = value * 10 + static_cast<unsigned long long>(*p++ - '0');
    return negative ? 0 : value;
}

MORVELLAN_RAW char* append_text(char* out, const char* text) {
    while (*text != '\0') *out++ = *text++;
    return out;
}

// Reads a stat file: /proc/<pid>/stat relative to an open /proc (or from / when proc_fd is
// AT_FDCWD), or, given a thread, /proc/<pid>/task/<thread>/stat.
MORVELLAN_RAW bool read_stat(int proc_fd, pid_t pid, Seen& seen, pid_t thread = 0) {
    char path[80];
    char* end = path;
    if (proc_fd == AT_FDCWD) end = append_text(end, "/proc/");
    end = write_decimal(end, static_cast<unsigned long>(pid));
    if (thread != 0) {
        end = append_text(end, "/task/");
        end = write_decimal(end, static_cast<unsigned long>(thread));
    }
    end = append_text(end, "/stat");
    *end = '\0';
    const int fd = static_cast<int>(::syscall(SYS_openat, proc_fd, path, O_RDONLY | O_CLOEXEC));
    if (fd < 0) return false;
    char buffer[1024];
    long n;
    do {
        n = ::syscall(SYS_read, fd, buffer, sizeof buffer - 1);
    } while (n < 0 && errno == EINTR);
    raw_close(fd);
    if (n <= 0) return false;
    buffer[n] = '\0';
    // The command name may hold spaces and parentheses; the fields follow its last ')'.
    const char* p = nullptr;
    for (long i = n - 1; i >= 0; --i) {
        if (buffer[i] == ')') {
            p = buffer + i + 1;
            break;
        }
    }
    if (p == nullptr) return false;
    seen.pid = pid;
    // Fields after the name: state(0) ppid(1) pgrp(2) session(3) ... starttime(19).
    for (int field = 0; field <= 19; ++field) {
        while (*p == ' ') ++p;
        if (*p == '\0') return false;
        if (field == 0) {
            seen.state = *p++;
        } else if (field == 1 || field == 2 || field == 3 || field == 19) {
            const unsigned long long value = read_number(p);
            if (field == 1) seen.ppid = static_cast<pid_t>(value);
            if (field == 2) seen.group = static_cast<pid_t>(value);
            if (field == 3) seen.session = static_cast<pid_t>(value);
            if (field == 19) seen.start = value;
        }
        while (*p != ' ' && *p != '\0') ++p;
    }
    return true;
}

struct LinuxDirent64 {
    std::uint64_t d_ino;
    std::int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

// Reads the numbered entries of an open folder of /proc (pids, or thread ids) one by one.
struct NumberedEntries {
    int folder;
    alignas(8) char buffer[16384];
    long size = 0;
    long offset = 0;
};

// The next number, or 0 at the end.
MORVELLAN_RAW pid_t next_number(NumberedEntries& entries) {
    for (;;) {
        if (entries.offset >= entries.size) {
            const long n = ::syscall(SYS_getdents64, entries.folder, entries.buffer, sizeof entries.buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return 0;
            entries.size = n;
            entries.offset = 0;
        }
        const auto* entry = reinterpret_cast<const LinuxDirent64*>(entries.buffer + entries.offset);
        entries.offset += entry->d_reclen;
        const char* name = entry->d_name;
        if (*name < '1' || *name > '9') continue;
        const char* p = name;
        const unsigned long long id = read_number(p);
        if (*p != '\0' || id >= kPidLimit) continue;
        return static_cast<pid_t>(id);
    }
}

// Every process under /proc; false when /proc cannot be read.
MORVELLAN_RAW bool scan(SeenList& list) {
    NumberedEntries entries{
        static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC))};
    if (entries.folder < 0) return false;
    while (const pid_t pid = next_number(entries)) {
        Seen seen{};
        if (read_stat(entries.folder, pid, seen) && !push_seen(list, seen)) break;
    }
    raw_close(entries.folder);
    return true;
}

MORVELLAN_RAW bool is_halted(char state) {
    return state == 'T' || state == 't' || state == 'Z' || state == 'X' || state == 'x';
}

// Whether the member can no longer fork: every thread of it is stopped or dead, or it is gone. A
// stop signal takes effect only on the way back to user space, so a process told to stop may
// still be inside a fork whose child is not yet to be seen; once stopped, its children all are.
MORVELLAN_RAW bool halted(const Member& member) {
    Seen seen{};
    if (!read_stat(AT_FDCWD, member.pid, seen) || seen.start != member.start) return true;
    if (!is_halted(seen.state)) return false;
    char path[48];
    char* end = append_text(path, "/proc/");
    end = write_decimal(end, static_cast<unsigned long>(member.pid));
    end = append_text(end, "/task");
    *end = '\0';
    NumberedEntries threads{
        static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC))};
    if (threads.folder < 0) return true;
    bool all = true;
    while (const pid_t thread = next_number(threads)) {
        Seen thread_seen{};
        if (read_stat(AT_FDCWD, member.pid, thread_seen, thread) && !is_halted(thread_seen.state)) {
            all = false;
            break;
        }
    }
    raw_close(threads.folder);
    return all;
}

MORVELLAN_RAW void pause_for(long nanoseconds) {
    timespec pause{0, nanoseconds};
    ::syscall(SYS_nanosleep, &pause, nullptr);
}

// Waits, within the budget of pauses, until every member that was told to stop has stopped.
MORVELLAN_RAW void wait_halted(MemberSet& set, int& budget) {
    for (std::size_t i = 0; i < set.size();) {
        if (!set[i].signal || halted(set[i])) {
            ++i;
        } else if (budget > 0) {
            --budget;
            pause_for(1'000'000);
        } else {
            return;
        }
    }
}

MORVELLAN_RAW bool in_tree(const unsigned char* live, pid_t id) {
    return id > 0 && static_cast<std::size_t>(id) < kPidLimit && live[id] == 1;
}

// One scan: adds and stops what belongs to the tree; the number added.
MORVELLAN_RAW std::size_t grow(MemberSet& set) {
    SeenList seen;
    if (!scan(seen)) return 0;
    // member_of[pid]: the index + 1 of a member with that pid; live[pid]: a member runs (or is an
    // unreaped zombie) under that pid now, so its pid cannot belong to anyone else.
    auto* member_of = static_cast<std::uint32_t*>(map_pages(kPidLimit * sizeof(std::uint32_t)));
    auto* live = static_cast<unsigned char*>(map_pages(kPidLimit));
    std::size_t added = 0;
    if (member_of != nullptr && live != nullptr) {
        for (std::size_t i = 0; i < set.size(); ++i) {
            if (static_cast<std::size_t>(set[i].pid) < kPidLimit)
                member_of[set[i].pid] = static_cast<std::uint32_t>(i + 1);
        }
        for (std::size_t i = 0; i < seen.size; ++i) {
            const std::uint32_t index = member_of[seen.data[i].pid];
            if (index != 0 && set[index - 1].start == seen.data[i].start) live[seen.data[i].pid] = 1;
        }
        for (bool changed = true; changed;) {
            changed = false;
            for (std::size_t i = 0; i < seen.size; ++i) {
                const Seen& s = seen.data[i];
                if (live[s.pid] != 0) continue;
                const bool below = in_tree(live, s.ppid) || in_tree(live, s.group) || in_tree(live, s.session);
                if (!below) continue;
                const int fd = pin(s.pid, s.start);
                if (fd < 0) {
                    live[s.pid] = 2;  // gone since the scan: not asked again
                    continue;
                }
                pidfd_signal(fd, SIGSTOP);
                if (!set.push(Member{s.pid, s.start, fd, true, true})) {
                    raw_close(fd);
                    live[s.pid] = 2;
                    continue;
                }
                live[s.pid] = 1;
                ++added;
                changed = true;
            }
        }
    }
    unmap_pages(member_of, kPidLimit * sizeof(std::uint32_t));
    unmap_pages(live, kPidLimit);
    unmap_pages(seen.data, seen.capacity * sizeof(Seen));
    return added;
}

}  // namespace

MORVELLAN_RAW MemberSet::~MemberSet() {
    close_owned();
    unmap_pages(data_, capacity_ * sizeof(Member));
}

MORVELLAN_RAW bool MemberSet::push(const Member& member) {
    if (size_ == capacity_) {
        const std::size_t capacity = capacity_ == 0 ? 512 : capacity_ * 2;
        auto* data = static_cast<Member*>(map_pages(capacity * sizeof(Member)));
        if (data == nullptr) return false;
        for (std::size_t i = 0; i < size_; ++i) data[i] = data_[i];
        unmap_pages(data_, capacity_ * sizeof(Member));
        data_ = data;
        capacity_ = capacity;
    }
    data_[size_++] = member;
    return true;
}

MORVELLAN_RAW void MemberSet::take(MemberSet& other) {
    for (std::size_t i = 0; i < other.size_; ++i) {
        if (!push(other.data_[i]) && other.data_[i].owned) raw_close(other.data_[i].pidfd);
    }
    other.size_ = 0;
}

MORVELLAN_RAW void MemberSet::close_owned() {
    for (std::size_t i = 0; i < size_; ++i) {
        if (data_[i].owned && data_[i].pidfd >= 0) raw_close(data_[i].pidfd);
    }
    size_ = 0;
}

MORVELLAN_RAW unsigned long long start_time(pid_t pid) {
    Seen seen{};
    return read_stat(AT_FDCWD, pid, seen) ? seen.start : 0;
}

MORVELLAN_RAW int pin(pid_t pid, unsigned long long start) {
    const int fd = pidfd_open(pid);
    if (fd < 0) return -1;
    if (start_time(pid) == start) return fd;
    raw_close(fd);
    return -1;
}

MORVELLAN_RAW void stop_tree(MemberSet& set) {
    for (std::size_t i = 0; i < set.size(); ++i) {
        if (set[i].signal) pidfd_signal(set[i].pidfd, SIGSTOP);
    }
    // A scan that adds nothing, begun once every member had stopped, has seen every child any
    // member made, and none can make more. The budget (about a second) covers a member that cannot
    // stop, such as the parent of a vfork whose child was stopped before its exec: such a parent
    // forks nothing either. The round bound only guards against a pid table that cannot be read
    // consistently.
    int budget = 1000;
    for (int round = 0; round < 100000; ++round) {
        wait_halted(set, budget);
        if (grow(set) == 0) break;
    }
}

MORVELLAN_RAW void reap_zombie_children(pid_t except) {
    SeenList seen;
    if (!scan(seen)) return;
    const auto self = static_cast<pid_t>(::syscall(SYS_getpid));
    for (std::size_t i = 0; i < seen.size; ++i) {
        const Seen& s = seen.data[i];
        if (s.ppid != self || s.state != 'Z' || s.pid == except) continue;
        siginfo_t info{};
        ::syscall(SYS_waitid, P_PID, s.pid, &info, WEXITED | WNOHANG, nullptr);
    }
    unmap_pages(seen.data, seen.capacity * sizeof(Seen));
}

MORVELLAN_RAW void signal_members(MemberSet& set, int signal) {
    for (std::size_t i = set.size(); i > 1; --i) {
        if (set[i - 1].signal) pidfd_signal(set[i - 1].pidfd, signal);
    }
    if (set.size() > 0 && set[0].signal) pidfd_signal(set[0].pidfd, signal);
}

}  // namespace morvellan_server::system::process::detail
