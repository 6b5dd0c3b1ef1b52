// This test program run again in a child process on one test, which tells the parent where it
// stands in lines on a pipe so that the parent can kill it at that point.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace morvellan_test {

// The child's end of the report pipe.
inline constexpr int kReportFd = 3;

// In the child: one line to the parent.
inline void report(const std::string& line) {
    const std::string text = line + "\n";
    // One short write to a pipe is atomic, so the parent reads whole lines only.
    if (::write(kReportFd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::_Exit(4);
}

struct ReportingChild {
    pid_t pid = -1;
    int reports = -1;  // the parent's end of the report pipe, to close
};

// Starts the child on `test` (Suite.Name) with these variables set, dying with its parent. Its
// TMPDIR is `tmp`, so that a killed child's own test folder stays in the parent's; its standard
// output goes to the null device when `drop_output`. No pid when it could not start.
inline ReportingChild start_reporting_child(const std::string& test,
                                            const std::vector<std::pair<std::string, std::string>>& variables,
                                            const std::filesystem::path& tmp, bool drop_output = false) {
    std::filesystem::create_directories(tmp);
    std::string filter = "--gtest_filter=" + test;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(fds[1], kReportFd);  // the copy is left open across exec
        if (drop_output) {
            const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            ::dup2(null, STDOUT_FILENO);
        }
        for (const auto& [name, value] : variables) ::setenv(name.c_str(), value.c_str(), 1);
        ::setenv("TMPDIR", tmp.c_str(), 1);
        char self[] = "/proc/self/exe";
        char* argv[] = {self, filter.data(), nullptr};
        ::execv(self, argv);
        std::_Exit(127);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return {};
    }
    return {pid, fds[0]};
}

}  // namespace morvellan_test
