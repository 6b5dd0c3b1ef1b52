#include "provider/probe/runner.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "provider/probe/configured_paths.h"
#include "provider/probe/version.h"
#include "support/test_dir.h"
#include "system/helpers.h"

namespace morvellan_server::provider::probe {
namespace {

namespace fs = std::filesystem;
using morvellan_test::read_file;
using morvellan_test::read_pid_file;
using morvellan_test::wait_gone;
using morvellan_test::write_script;
using types::AgentKind;

constexpr std::chrono::seconds kGone{20};

// Each test's CLI is a shell script configured as the Claude CLI.
class Probe : public ::testing::Test {
protected:
    void TearDown() override { set_configured_paths({}); }
    void cli(const std::string& body) {
        write_script(script, body);
        set_configured_paths({{AgentKind::Claude, script.string()}});
    }
    // The leader and everything it left must be gone, and none of them left unreaped: the job's
    // supervisor, our own child, too, which the process layer reaps once it has ended the job.
    void expect_tree_gone(std::initializer_list<pid_t> pids) {
        for (pid_t pid : pids) {
            ASSERT_GT(pid, 0);
            EXPECT_TRUE(wait_gone(pid, kGone)) << "pid " << pid << " is still there";
        }
        EXPECT_EQ(morvellan_test::wait_no_children(kGone), std::vector<pid_t>{});
    }
    fs::path dir = morvellan_test::test_dir();
    fs::path script = dir / "bin/claude";
    morvellan_test::StandInInit init;
};

TEST(ParseVersion, FirstWordStartingWithADigit) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"codex-cli 0.46.0", "0.46.0"},      {"v2.1.3 (x)", "2.1.3"},
        {"tool vv10.0, build 7", "10.0,"},   {"2.1.358 (Claude Code)\n", "2.1.358"},
        {"no version here v", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_version(text), expected) << text;
}

TEST_F(Probe, VersionTable) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"echo codex-cli 0.46.0", "0.46.0"},
        {"echo 'v2.1.3 (x)'", "2.1.3"},
        {"echo none", std::nullopt},
        {"echo 1.0; exit 1", std::nullopt},
    };
    for (const auto& [body, expected] : cases) {
        cli(std::string(body) + "\n");
        EXPECT_EQ(cli_version(AgentKind::Claude), expected) << body;
    }
    set_configured_paths({{AgentKind::Claude, (dir / "missing").string()}});
    EXPECT_EQ(cli_version(AgentKind::Claude), std::nullopt);
}

TEST_F(Probe, OutputOfBothStreamsDecodedLossily) {
    cli("printf 'out \\377 \\342\\202\\254\\n'; printf 'err\\n' >&2; exit 3\n");
    auto output = run_cli(AgentKind::Claude, {});
    ASSERT_TRUE(output);
    EXPECT_EQ(*output, (CliOutput{"out \xEF\xBF\xBD \xE2\x82\xAC\n", "err\n", false}));
}

TEST_F(Probe, ArgumentsReachTheCliUnchanged) {
    cli("for a in \"$@\"; do printf '[%s]' \"$a\"; done\n");
    auto output = run_cli(AgentKind::Claude, {"auth", "status", "$(touch pwned)", "a b"});
    ASSERT_TRUE(output);
    EXPECT_EQ(output->stdout_text, "[auth][status][$(touch pwned)][a b]");
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

TEST_F(Probe, ExitLeavingADescendantOnTheOutputReturnsAtOnce) {
    // The sleep holds standard output open; the run must not wait for it, and it must not live on.
    cli("sleep 300 &\necho $$ $!\n");
    auto output = run_cli(AgentKind::Claude, {});
    ASSERT_TRUE(output);
    EXPECT_TRUE(output->success);
    pid_t leader = 0, sleeper = 0;
    ASSERT_EQ(std::sscanf(output->stdout_text.c_str(), "%d %d", &leader, &sleeper), 2) << output->stdout_text;
    expect_tree_gone({leader, sleeper});
}

TEST_F(Probe, NeverExitingIsNoneAtTheDeadlineAndTheTreeIsEnded) {
    cli("sleep 300 &\necho $$ $! > \"$1\"\nwait\n");
    const fs::path pids = dir / "pids";
    EXPECT_EQ(run_cli_in(AgentKind::Claude, {pids.string()}, dir, std::chrono::milliseconds(300)), std::nullopt);
    pid_t leader = 0, sleeper = 0;
    ASSERT_EQ(std::sscanf(read_file(pids).c_str(), "%d %d", &leader, &sleeper), 2);
    expect_tree_gone({leader, sleeper});
}

TEST_F(Probe, RunsInTheGivenFolder) {
    cli("pwd\n");
    fs::create_directories(dir / "project");
    auto output = run_cli_in(AgentKind::Claude, {}, dir / "project", std::chrono::seconds(10));
    ASSERT_TRUE(output);
    EXPECT_EQ(output->stdout_text, (dir / "project").string() + "\n");
}

TEST_F(Probe, JsonThenWaitingReturnsTheDocument) {
    // A "}" inside a string must not end the document early; the document arrives in two writes.
    // The pid is written first: the probe may end the tree as soon as the document is whole.
    cli("echo $$ > \"$1\"\nprintf '{\"usage\": [\"a}\", '\nsleep 0.2\nprintf '{\"b\": 1}]}\\n'\nexec sleep 300\n");
    const fs::path pid = dir / "pid";
    auto output = run_cli_json(AgentKind::Claude, {pid.string()});
    ASSERT_TRUE(output);
    EXPECT_TRUE(output->success);
    EXPECT_EQ(output->stdout_text, "{\"usage\": [\"a}\", {\"b\": 1}]}\n");
    expect_tree_gone({read_pid_file(pid)});
}

TEST_F(Probe, JsonWaitOnANonDocumentEndsWithTheCli) {
    const std::pair<const char*, bool> cases[] = {
        {"printf '{} x'; exit 4\n", false},
        {"printf '[1, 2'; exit 0\n", true},
    };
    for (const auto& [body, success] : cases) {
        cli(body);
        auto output = run_cli_json(AgentKind::Claude, {});
        ASSERT_TRUE(output) << body;
        EXPECT_EQ(output->success, success) << body;
    }
}

TEST_F(Probe, HugeOutputKeepsItsHeadOnly) {
    // 10 MB of an unclosed array: neither the whole-output probe nor the document watch chokes.
    cli("printf '['\nhead -c 10000000 /dev/zero | tr '\\0' '1'\n");
    for (auto run : {&run_cli, &run_cli_json}) {
        auto output = run(AgentKind::Claude, {});
        ASSERT_TRUE(output);
        EXPECT_TRUE(output->success);
        EXPECT_EQ(output->stdout_text.size(), kKeptBytes);
        EXPECT_EQ(output->stdout_text.substr(0, 2), "[1");
    }
}

TEST_F(Probe, AFloodOnEitherStreamIsDrainedAndOnlyItsHeadKept) {
    // Both streams far past what is kept: the CLI is not held up on a full pipe, and ends.
    cli("echo first error line >&2\n"
        "head -c 24000000 /dev/zero | tr '\\0' 'e' >&2 &\n"
        "echo '{\"ok\":1}'\n"
        "head -c 24000000 /dev/zero | tr '\\0' ' '\n"
        "wait\n");
    auto output = run_cli(AgentKind::Claude, {});
    ASSERT_TRUE(output);
    EXPECT_TRUE(output->success);
    EXPECT_EQ(output->stdout_text.size(), kKeptBytes);
    EXPECT_EQ(output->stdout_text.substr(0, 9), "{\"ok\":1}\n");
    EXPECT_EQ(output->stderr_text.size(), kKeptBytes);
    EXPECT_EQ(output->stderr_text.substr(0, 17), "first error line\n");
}

TEST_F(Probe, TwoRunsAtOnce) {
    cli("echo \"$1\"\n");
    std::optional<CliOutput> first, second;
    std::thread other([&] { first = run_cli(AgentKind::Claude, {"one"}); });
    second = run_cli(AgentKind::Claude, {"two"});
    other.join();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->stdout_text, "one\n");
    EXPECT_EQ(second->stdout_text, "two\n");
}

}  // namespace
}  // namespace morvellan_server::provider::probe
