// Helpers for tests that start real processes.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/read_file.h"
#include "system/process/process.h"

namespace morvellan_test {

inline void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline void write_script(const std::filesystem::path& path, const std::string& body) {
    write_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
}

inline std::string read_to_end(morvellan_server::system::process::Fd& fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        auto got = morvellan_server::system::process::read_some(fd, buffer, sizeof buffer);
        if (!got || got.value() == 0) return text;
        text.append(buffer, got.value());
    }
}

// The state letter of /proc/<pid>/stat and the parent, or nothing when the process is gone.
struct ProcInfo {
    char state = '?';
    pid_t ppid = 0;
    pid_t session = 0;
};

inline std::optional<ProcInfo> proc_info(pid_t pid) {
    // Plain reads: the process may vanish while its file is read, which must mean "gone", not throw.
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buf[512];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    ProcInfo info;
    pid_t group = 0;
    fields >> info.state >> info.ppid >> group >> info.session;
    return info;
}

// Alive means present and not a zombie.
inline bool alive(pid_t pid) {
    auto info = proc_info(pid);
    return info && info->state != 'Z' && info->state != 'X';
}

// The children of the process, alive or not; only the zombies among them with `zombies_only`.
inline std::vector<pid_t> children_of(pid_t parent, bool zombies_only = false) {
    std::vector<pid_t> children;
    DIR* dir = ::opendir("/proc");
    while (dirent* entry = dir ? ::readdir(dir) : nullptr) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        if (auto info = proc_info(pid); info && info->ppid == parent && (!zombies_only || info->state == 'Z'))
            children.push_back(pid);
    }
    if (dir) ::closedir(dir);
    return children;
}

inline std::vector<pid_t> zombie_children_of(pid_t parent) { return children_of(parent, true); }

// PID 1 of a container may not reap orphans. While a test holds this, the test process stands in
// for it: orphans of ended trees come to it and are reaped (children of the process layer are not
// touched).
class StandInInit {
public:
    StandInInit() { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }
    ~StandInInit() {
        reap_orphans();
        ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    }
    static void reap_orphans() {
        for (pid_t pid : zombie_children_of(::getpid())) {
            if (!morvellan_server::system::process::find_tree(pid)) ::waitpid(pid, nullptr, WNOHANG);
        }
    }
};

// Waits until the process is gone (reaping orphans on the way); false when it is still there.
inline bool wait_gone(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        StandInInit::reap_orphans();
        if (!proc_info(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Waits until this process has no child left, alive or a zombie (reaping orphans on the way): a
// released job's supervisor ends and is reaped by the process layer's reaper a moment after its
// last handle goes. False, with the children still there, when the limit passes first.
inline std::vector<pid_t> wait_no_children(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        StandInInit::reap_orphans();
        std::vector<pid_t> children = children_of(::getpid());
        if (children.empty() || std::chrono::steady_clock::now() >= deadline) return children;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Waits until this process has no orphan left (reaping them on the way): no zombie child, and no
// running child the process layer holds no handle to. A program's orphans come to the stand-in
// init still running or half way out (a job's supervisor ending its job, a leader whose threads
// are still exiting, which waitpid cannot reap yet), so one look may find one that is merely on its
// way; what is still there when the limit passes is a leak: a process left running, or a zombie
// the process layer did not reap.
inline std::vector<pid_t> wait_orphans_gone(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        StandInInit::reap_orphans();
        std::vector<pid_t> left;
        for (pid_t pid : children_of(::getpid())) {
            auto info = proc_info(pid);
            if (info && (info->state == 'Z' || !morvellan_server::system::process::find_tree(pid))) left.push_back(pid);
        }
        if (left.empty() || std::chrono::steady_clock::now() >= deadline) return left;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

inline std::string read_environ(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/environ";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

// The process's command line, its arguments joined by spaces; empty when it is gone.
inline std::string command_line(pid_t pid) {
    std::string text = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : text) {
        if (c == '\0') c = ' ';
    }
    return text;
}

// Processes whose environment holds the marker (a zombie has none left to show). A process in the
// middle of an exec shows an empty environment for a moment; it is read again until it shows one,
// so that it is neither missed nor taken for gone.
inline std::vector<pid_t> marked_processes(const std::string& marker) {
    std::vector<pid_t> found;
    DIR* dir = ::opendir("/proc");
    while (dirent* entry = dir ? ::readdir(dir) : nullptr) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0 || pid == ::getpid()) continue;
        std::string text = read_environ(pid);
        for (int attempt = 0; text.empty() && attempt < 200; ++attempt) {
            // Kernel threads (children of kthreadd) and the dead have no environment at all.
            auto info = proc_info(pid);
            if (!info || info->state == 'Z' || info->state == 'X' || pid == 2 || info->ppid == 2) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            text = read_environ(pid);
        }
        if (text.find(marker) != std::string::npos) found.push_back(pid);
    }
    if (dir) ::closedir(dir);
    return found;
}

// Waits until at least this many processes carry the marker; how many did at the last look.
inline std::size_t wait_marked_count(const std::string& marker, std::size_t count, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const std::size_t seen = marked_processes(marker).size();
        if (seen >= count || std::chrono::steady_clock::now() >= deadline) return seen;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Waits until no process carries the marker (reaping orphans on the way); what is left otherwise.
inline std::vector<pid_t> wait_marked_gone(const std::string& marker, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        StandInInit::reap_orphans();
        auto left = marked_processes(marker);
        if (left.empty() || std::chrono::steady_clock::now() >= deadline) return left;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A text no other test's processes carry: the test's own folder.
inline std::string test_marker() {
    const char* dir = std::getenv("MORVELLAN_TEST_DIR");
    return std::string("MORVELLAN_TEST_MARK=") + (dir ? dir : "none");
}

// Waits until the file exists and is not empty, then reads the pid in it.
inline pid_t read_pid_file(const std::filesystem::path& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string text = read_file(path);
        if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::atoi(text.c_str()));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

}  // namespace morvellan_test
