#include "provider/opencode/version.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "provider/opencode/opencode_fixture.h"
#include "support/read_file.h"

namespace morvellan_server::provider::opencode {
namespace {

namespace fs = std::filesystem;
using morvellan_test::kRealCliLimit;
using morvellan_test::test_dir;
using morvellan_test::write_script;

class OpenCodeVersion : public morvellan_test::OpenCodeTest {
protected:
    // A CLI that counts its runs in a file and prints the version text.
    fs::path counting_cli(const std::string& version, const std::string& name = "opencode") {
        const fs::path cli = test_dir() / "bin" / name;
        write_script(cli, "echo run >> '" + counts_.string() + "'\necho '" + version + "'\n");
        return cli;
    }
    std::size_t runs() const {
        const std::string text = morvellan_test::read_file(counts_);
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    fs::path counts_ = test_dir() / "runs";
};

TEST(OpenCodeVersionWords, FirstWordThatReadsAsANumber) {
    const struct {
        const char* text;
        std::uint32_t major;
    } cases[] = {
        {"1.4.2", 1},          {"opencode v2.0.1", 2},  // the program name does not read as a number
        {"0.15.8", 0},         {"", 1},
        {"v1.2", 1},           {"vv1.2", 1},
        {"+2.0", 2},           {"-3.0 4.1", 4},
        {"a1.0 5", 5},         {"1a.0 6", 6},
        {"4294967296.0 7", 7}, {"4294967295.1", 4294967295u},
        {"+ v +3", 3},         {"12", 12},
        {"1.19.5\n", 1},       {"opencode\t\r\n 3.0", 3},
        {"x\u30002.0", 2},  // split at Unicode white space too
        {"\xff\xfe 8.1", 8},   {"version unknown", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(major_version(c.text), c.major) << '"' << c.text << '"';
}

TEST_F(OpenCodeVersion, OneProbeForTwoCallsAndAgainWhenTheFileChanges) {
    const fs::path cli = counting_cli("opencode v2.0.1");
    use(cli);
    EXPECT_EQ(cli_version(), 2u);
    EXPECT_EQ(cli_version(), 2u);
    EXPECT_EQ(runs(), 1u);

    // Touched: a new modification time.
    write_script(cli, "echo run >> '" + counts_.string() + "'\necho 3.1.0\n");
    fs::last_write_time(cli, fs::file_time_type::clock::now() - std::chrono::hours(24));
    EXPECT_EQ(cli_version(), 3u);
    EXPECT_EQ(runs(), 2u);
    EXPECT_EQ(cli_version(), 3u);
    EXPECT_EQ(runs(), 2u);

    // Replaced by a file with the very same modification time, as npm installs package files:
    // a new file all the same.
    const fs::path next = counting_cli("4.0.0", "opencode.next");
    fs::last_write_time(next, fs::last_write_time(cli));
    fs::rename(next, cli);
    EXPECT_EQ(cli_version(), 4u);
    EXPECT_EQ(runs(), 3u);
}

TEST_F(OpenCodeVersion, EightCallersAtOnceShareOneProbe) {
    // The CLI takes a moment, so the others arrive while it runs.
    const fs::path cli = test_dir() / "bin" / "opencode";
    write_script(cli, "echo run >> '" + counts_.string() + "'\nsleep 0.3\necho 2.5\n");
    use(cli);
    constexpr int kCallers = 8;
    std::barrier start(kCallers);
    std::vector<std::uint32_t> seen(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&, i] {
            start.arrive_and_wait();
            seen[static_cast<std::size_t>(i)] = cli_version();
        });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(seen, std::vector<std::uint32_t>(kCallers, 2u));
    EXPECT_EQ(runs(), 1u);
}

TEST_F(OpenCodeVersion, AFailedProbeCountsAsOneAndIsCachedLikeAnother) {
    // Nothing printed, exit status 3: 1, and not asked again.
    const fs::path cli = counting_cli("");
    write_script(cli, "echo run >> '" + counts_.string() + "'\nexit 3\n");
    use(cli);
    EXPECT_EQ(cli_version(), 1u);
    EXPECT_EQ(cli_version(), 1u);
    EXPECT_EQ(runs(), 1u);
    // A version printed on a failing exit still counts.
    forget_cli_version();
    write_script(cli, "echo 2.0.0\nexit 1\n");
    EXPECT_EQ(cli_version(), 2u);
}

TEST_F(OpenCodeVersion, AMissingExecutableIsProbedOnceAndCached) {
    use(test_dir() / "bin" / "missing");
    const std::uint64_t before = version_probes();
    EXPECT_EQ(cli_version(), 1u);
    EXPECT_EQ(version_probes(), before + 1);
    EXPECT_EQ(cli_version(), 1u);
    EXPECT_EQ(version_probes(), before + 1);
    // Installed now: found, so probed.
    const fs::path cli = counting_cli("2.2.0", "missing");
    EXPECT_EQ(cli_version(), 2u);
    EXPECT_EQ(runs(), 1u);
}

TEST_F(OpenCodeVersion, AFixedAnswerRunsNothing) {
    use(counting_cli("2.0.0"));
    set_cli_version(5);
    EXPECT_EQ(cli_version(), 5u);
    set_cli_version(std::nullopt);
    EXPECT_EQ(cli_version(), 2u);
    EXPECT_EQ(runs(), 1u);
}

TEST_F(OpenCodeVersion, TheRealCliIsOfTheRunForm) {
    MV_USE_REAL_OPENCODE(cli);
    auto printed = probe::run_cli_in(types::AgentKind::OpenCode, {"--version"}, test_dir(), kRealCliLimit);
    ASSERT_TRUE(printed);
    EXPECT_EQ(printed->stdout_text, "1.19.5\n");
    const std::uint64_t before = version_probes();
    EXPECT_EQ(cli_version(), 1u);
    EXPECT_EQ(cli_version(), 1u);
    EXPECT_EQ(version_probes(), before + 1);
}

}  // namespace
}  // namespace morvellan_server::provider::opencode
