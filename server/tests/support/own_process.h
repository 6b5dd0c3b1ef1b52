// A test that needs what the program sets once per process (the folders, the relay, the
// registered handlers) to be its own: after another test of the same process it runs again alone
// in a child process, as ctest would run it.
#pragma once

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace morvellan_test {

// The full name of the test a child runs alone.
inline constexpr std::string_view kAloneVariable = "MORVELLAN_TEST_ALONE";

// How many tests this process has begun, the current one included (the test main counts them).
int tests_begun();

// True where the test's body is to run: in the process's first test, or in the child started for
// it. Otherwise runs the test alone in a child (its output passes through), fails this test when
// the child's run failed, and returns false.
inline bool in_own_process() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    if (const char* alone = std::getenv(std::string(kAloneVariable).c_str()); alone && name == alone) return true;
    if (tests_begun() == 1) return true;
    const std::string marker = std::string(kAloneVariable) + "=" + name;
    std::vector<char*> env;
    for (char** at = environ; *at; ++at) {
        if (!std::string_view(*at).starts_with(std::string(kAloneVariable) + "=")) env.push_back(*at);
    }
    env.push_back(const_cast<char*>(marker.c_str()));
    env.push_back(nullptr);
    std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=" + name;
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t child = -1;
    const int spawned = ::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, env.data());
    if (spawned != 0) {
        ADD_FAILURE() << "could not start " << name << " in a process of its own: " << std::strerror(spawned);
        return false;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << name << " failed in a process of its own (its output is above); status " << status;
    return false;
}

}  // namespace morvellan_test

// Opens a test body that runs in a process of its own.
#define MV_IN_OWN_PROCESS()                        \
    if (!morvellan_test::in_own_process()) return; \
    do {                                           \
    } while (false)
