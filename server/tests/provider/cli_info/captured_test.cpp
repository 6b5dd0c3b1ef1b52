#include "provider/cli_info/captured.h"

#include <gtest/gtest.h>

#include "support/result_assert.h"
#include "support/test_dir.h"
#include "system/helpers.h"

namespace morvellan_server::provider::cli_info {
namespace {

namespace fs = std::filesystem;
using morvellan_test::read_file;
using morvellan_test::wait_gone;
using morvellan_test::write_script;

class Captured : public ::testing::Test {
protected:
    fs::path cli(const std::string& body) {
        write_script(script, body);
        return script;
    }
    std::string outcome(const Result<std::string>& result) {
        return result ? "ok " + *result : "err " + result.error();
    }
    fs::path dir = morvellan_test::test_dir();
    fs::path script = dir / "bin/cli";
    morvellan_test::StandInInit init;
};

TEST_F(Captured, WhichTextIsShown) {
    const std::string path = script.string();
    const std::pair<const char*, std::string> cases[] = {
        {"echo warning only >&2\n", "ok warning only\n"},
        {"printf '  \\n'; echo 'the reason' >&2; exit 1\n", "ok the reason\n"},
        {"exit 2\n", "err " + path + " doctor failed"},
        {"printf ' \\n'; printf '\\t' >&2; exit 1\n", "err " + path + " doctor failed"},
        {"printf ' \\n'; exit 0\n", "ok "},
        {"echo 'out'; echo 'err' >&2; exit 5\n", "ok out\n"},
        {"kill -9 $$\n", "err " + path + " doctor failed"},
    };
    for (const auto& [body, expected] : cases) {
        EXPECT_EQ(outcome(run_cli_command(cli(body), CliCommand::Doctor)), expected) << body;
    }
}

TEST_F(Captured, CommandsPassTheirArguments) {
    cli("echo \"$*\"\n");
    EXPECT_EQ(outcome(run_cli_command(script, CliCommand::McpList)), "ok mcp list\n");
    EXPECT_EQ(outcome(run_cli_command(script, CliCommand::PluginList)), "ok plugin list\n");
}

TEST_F(Captured, AProgramThatCannotStart) {
    const fs::path missing = dir / "none";
    EXPECT_EQ(outcome(run_captured(missing, {"doctor"})),
              "err Could not run " + missing.string() + ": No such file or directory (os error 2)");
}

TEST_F(Captured, OverTheLimitTheWholeTreeIsEnded) {
    cli("sleep 300 &\necho $$ $! > \"$1\"\nwait\n");
    const fs::path pids = dir / "pids";
    EXPECT_EQ(outcome(run_captured(script, {pids.string()}, std::chrono::milliseconds(300))),
              "err " + script.string() + " " + pids.string() + " took too long");
    pid_t leader = 0, sleeper = 0;
    ASSERT_EQ(std::sscanf(read_file(pids).c_str(), "%d %d", &leader, &sleeper), 2);
    EXPECT_TRUE(wait_gone(leader, std::chrono::seconds(20)));
    EXPECT_TRUE(wait_gone(sleeper, std::chrono::seconds(20)));
}

TEST_F(Captured, ADescendantHoldingTheOutputDoesNotKeepTheRunWaiting) {
    cli("sleep 300 &\necho $!\n");
    MV_ASSERT_OK_AND_ASSIGN(const std::string text, run_captured(script, {}));
    EXPECT_TRUE(wait_gone(std::atoi(text.c_str()), std::chrono::seconds(20)));
}

TEST_F(Captured, EachStreamKeepsItsFirstEightMebibytes) {
    // The child still writes everything and finishes: its last step runs.
    cli("head -c 9000000 /dev/zero | tr '\\0' a\nhead -c 9000000 /dev/zero >&2\ntouch \"$1\"\n");
    const fs::path finished = dir / "finished";
    MV_ASSERT_OK_AND_ASSIGN(const std::string text, run_captured(script, {finished.string()}));
    EXPECT_EQ(text.size(), kStreamKeep);
    EXPECT_EQ(text.find_first_not_of('a'), std::string::npos);
    EXPECT_TRUE(fs::exists(finished));
}

TEST(CutForDisplay, AtACharacterBoundary) {
    const std::string exact(kShownBytes, 'a');
    EXPECT_EQ(cut_for_display(exact), exact);
    // "é" takes bytes 59,999 and 60,000: the cut goes before it.
    const std::string straddling = std::string(kShownBytes - 1, 'a') + "\xC3\xA9" + "tail";
    EXPECT_EQ(cut_for_display(straddling), std::string(kShownBytes - 1, 'a') + "\n\xE2\x80\xA6");
    const std::string longer = std::string(kShownBytes, 'b') + "c";
    EXPECT_EQ(cut_for_display(longer), std::string(kShownBytes, 'b') + "\n\xE2\x80\xA6");
}

TEST_F(Captured, LongOutputIsCutForDisplay) {
    cli("head -c 59999 /dev/zero | tr '\\0' a\nprintf '\\303\\251\\377 and more'\n");
    MV_ASSERT_OK_AND_ASSIGN(const std::string text, run_cli_command(script, CliCommand::Doctor));
    EXPECT_EQ(text, std::string(kShownBytes - 1, 'a') + "\n\xE2\x80\xA6");
}

}  // namespace
}  // namespace morvellan_server::provider::cli_info
