#include "checks/run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/result_assert.h"
#include "support/test_dir.h"
#include "system/helpers.h"

namespace morvellan_server::checks::run {
namespace {

namespace fs = std::filesystem;
using morvellan_test::test_dir;
using namespace std::chrono_literals;

// The command line with the test's marker exported, so what it leaves behind can be found.
std::string marked(const std::string& line) { return "export " + morvellan_test::test_marker() + "; " + line; }

std::vector<pid_t> left_behind() { return morvellan_test::wait_marked_gone(morvellan_test::test_marker(), 30s); }

TEST(ProjectChecksRun, OutputStreamsAndExits) {
    struct Row {
        std::string command;
        std::string output;
        bool success;
    };
    const std::vector<Row> rows{
        {"printf one; printf 'two\\n' >&2", "one\ntwo\n", true},
        {"printf 'two\\n' >&2", "two\n", true},
        {"printf 'out\\n'; printf '\\n\\n  \\n' >&2", "out\n", true},
        {"printf 'out\\n'; printf '  err' >&2", "out\n  err", true},
        {"pwd; printf '%s %s %s %s' \"$CI\" \"$NO_COLOR\" \"$FORCE_COLOR\" \"$CLICOLOR\"",
         test_dir().string() + "\n1 1 0 0", true},
        {"read line; echo \"read $?\"; exit 2", "read 1\n", false},
    };
    for (const auto& row : rows) {
        MV_ASSERT_OK_AND_ASSIGN(auto run, run_check_command(test_dir(), row.command, 60s));
        EXPECT_EQ(run.output, row.output) << row.command;
        EXPECT_EQ(run.success, row.success) << row.command;
        EXPECT_FALSE(run.timed_out) << row.command;
    }
}

TEST(ProjectChecksRun, OnlyTheEndOfAMegabyteIsKept) {
    std::string big;
    for (int i = 0; i < 349'525; ++i) big += "\u20ac";  // 1,048,575 bytes
    morvellan_test::write_file(test_dir() / "big.txt", big);
    MV_ASSERT_OK_AND_ASSIGN(auto run, run_check_command(test_dir(), "cat big.txt; cat big.txt >&2", 60s));
    // The kept 16,384 bytes start on the last byte of a character.
    std::string tail = "\ufffd";
    for (int i = 0; i < 5461; ++i) tail += "\u20ac";
    EXPECT_EQ(run.output, tail + "\n" + tail);
    EXPECT_TRUE(run.success);
}

TEST(ProjectChecksRun, NothingOfTheCommandLivesAfterItExits) {
    const std::vector<std::string> rows{
        "sleep 300 & exit 0",
        "setsid sleep 300 & exit 0",
        "(setsid sh -c 'sleep 300 & sleep 300' &) ; sleep 300 >/dev/null 2>&1 & exit 3",
    };
    for (const auto& line : rows) {
        MV_ASSERT_OK_AND_ASSIGN(auto run, run_check_command(test_dir(), marked(line), 60s));
        EXPECT_EQ(run.success, !line.ends_with("exit 3")) << line;
        EXPECT_FALSE(run.timed_out) << line;
        EXPECT_EQ(left_behind(), std::vector<pid_t>{}) << line;
    }
}

TEST(ProjectChecksRun, TheTimeLimitEndsATreeThatForksWhileItIsEnded) {
    const auto started = std::chrono::steady_clock::now();
    MV_ASSERT_OK_AND_ASSIGN(
        auto run,
        run_check_command(test_dir(), marked("echo begun; while :; do sleep 300 & sh -c 'sleep 300 &'; done"), 1s));
    EXPECT_TRUE(run.timed_out);
    EXPECT_FALSE(run.success);
    EXPECT_GE(run.duration, 1s);
    EXPECT_LE(run.duration, std::chrono::steady_clock::now() - started);
    EXPECT_TRUE(run.output.starts_with("begun\n")) << run.output.substr(0, 200);
    EXPECT_EQ(left_behind(), std::vector<pid_t>{});
}

TEST(ProjectChecksRun, AFolderThatIsMissingIsAStartError) {
    auto run = run_check_command(test_dir() / "missing", "true", 60s);
    ASSERT_FALSE(run);
    EXPECT_TRUE(run.error().starts_with(kDidNotStart)) << run.error();
}

TEST(ProjectChecksRun, JoinedOutput) {
    EXPECT_EQ(join_output("a", "b\n"), "a\nb\n");
    EXPECT_EQ(join_output("a\n", "b"), "a\nb");
    EXPECT_EQ(join_output("", "b"), "b");
    EXPECT_EQ(join_output("a", " \n\t"), "a");
}

}  // namespace
}  // namespace morvellan_server::checks::run
