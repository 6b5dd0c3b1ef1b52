#include "system/scope/cgroup.h"

#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "support/result_assert.h"
#include "support/test_dir.h"
#include "system/helpers.h"

namespace morvellan_server::system::scope {
namespace {

using namespace std::chrono_literals;
using morvellan_test::test_dir;

// The cgroup v2 folder a process is in, from its "0::" line.
std::string cgroup_of(pid_t pid) {
    const std::string text = morvellan_test::read_file("/proc/" + std::to_string(pid) + "/cgroup");
    const std::size_t at = text.find("0::");
    if (at == std::string::npos) return "";
    return text.substr(at + 3, text.find('\n', at) - at - 3);
}

// The hosts a start can meet: one that makes cgroups (where this machine lets us), none, and a
// folder that is no cgroup, where a job's folder is made but cannot be one.
struct Host {
    const char* name;
    enum { Cgroup, None, PlainFolder } kind;
};
constexpr Host kHosts[] = {{"cgroup", Host::Cgroup}, {"none", Host::None}, {"plain folder", Host::PlainFolder}};

// A command that leaves a program running in the background, and what ends it: letting go of the
// child. In a cgroup host the command and what it left are in a new cgroup of their own, which is
// removed once they are gone; elsewhere they stay in ours.
TEST(SpawnSupervised, WhatTheCommandLeftEndsWithTheHandleAndTheJobLeavesNoFolder) {
    for (const Host& road : kHosts) {
        SCOPED_TRACE(road.name);
        JobHost host;
        const auto plain = test_dir() / road.name;
        std::filesystem::create_directories(plain);
        if (road.kind == Host::Cgroup) {
            if (!job_host().cgroup_parent) {
                std::cout << "no cgroup of ours can be made on this machine: the cgroup road is not tried\n";
                continue;
            }
            host = job_host();
        }
        if (road.kind == Host::PlainFolder) host.cgroup_parent = plain;
        morvellan_test::StandInInit init;
        const auto pid_file = plain / "background.pid";
        process::Command command;
        command.program = "sh";
        command.args = {"-c", "sleep 1000 >/dev/null 2>&1 & echo $! > '" + pid_file.string() + "'; echo started"};
        command.set_env("MORVELLAN_TEST_MARK", plain.string());
        command.stdin_stream = process::NullStream{};
        command.stdout_stream = process::PipeStream{};
        MV_ASSERT_OK_AND_ASSIGN(process::Child child, spawn_supervised(command, host));
        EXPECT_EQ(morvellan_test::read_to_end(child.stdout_pipe()), "started\n");
        const pid_t background = morvellan_test::read_pid_file(pid_file);
        ASSERT_GT(background, 0);
        const std::string own = cgroup_of(::getpid());
        const std::string joined = cgroup_of(background);
        if (road.kind == Host::Cgroup) {
            EXPECT_NE(joined, own);
            EXPECT_NE(joined.find("/morvellan-job-"), std::string::npos) << joined;
        } else {
            EXPECT_EQ(joined, own);
        }
        auto status = child.wait_for(20s);
        ASSERT_TRUE(status.ok() && status.value());
        EXPECT_TRUE(status.value()->success());
        EXPECT_TRUE(morvellan_test::alive(background)) << "the command's exit ended what it left";

        { process::Child gone = std::move(child); }
        EXPECT_EQ(morvellan_test::wait_marked_gone("MORVELLAN_TEST_MARK=" + plain.string(), 20s), std::vector<pid_t>{});
        if (road.kind == Host::Cgroup) {
            const auto folder = *host.cgroup_parent / std::filesystem::path(joined).filename();
            for (int i = 0; i < 2000 && std::filesystem::exists(folder); ++i) std::this_thread::sleep_for(10ms);
            EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
        }
        if (road.kind == Host::PlainFolder) {
            std::vector<std::string> left;
            for (const auto& entry : std::filesystem::directory_iterator(plain)) {
                if (entry.path().filename() != "background.pid") left.push_back(entry.path().filename().string());
            }
            EXPECT_EQ(left, std::vector<std::string>{});
        }
    }
}

TEST(SpawnSupervised, AStartErrorIsTheCommandsOwn) {
    process::Command command;
    command.program = "morvellan-no-such-program";
    auto started = scope::spawn_supervised(command);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace morvellan_server::system::scope
