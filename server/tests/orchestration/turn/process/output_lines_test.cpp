#include "orchestration/turn/process/output_lines.h"

#include <gtest/gtest.h>

#include "orchestration/turn/agent_fixture.h"
#include "orchestration/turn/process/stderr_tail.h"
#include "orchestration/turn/process/timings.h"
#include "support/log_capture.h"
#include "support/result_assert.h"

namespace morvellan_server::orchestration::turn::process {
namespace {

using morvellan_test::AgentTest;

using OutputLinesTest = AgentTest;

struct Read {
    std::vector<std::string> lines;
    std::string tail;
};

// Every line of the script's output, and its error output's tail; the child is gone after.
Read read_all(const std::string& script) {
    auto child = system::process::spawn(morvellan_test::agent_command(script));
    MV_EXPECT_OK(child);
    if (!child) return {};
    child->stdin_pipe().reset();
    std::string tail;
    std::thread collector([&, err = std::make_shared<system::process::Fd>(std::move(child->stderr_pipe()))] {
        tail = collect_stderr(WatchedPipe(std::move(*err), child->tree()), {});
    });
    OutputLines reader(WatchedPipe(std::move(child->stdout_pipe()), child->tree()));
    Read read;
    while (auto line = reader.read_output_line()) read.lines.push_back(std::move(*line));
    collector.join();
    MV_EXPECT_OK(child->wait());
    read.tail = std::move(tail);
    return read;
}

TEST_F(OutputLinesTest, ALineOfExactlyTheCapPassesAndOneByteMoreIsDroppedWithOneWarning) {
    morvellan_test::LogCapture log;
    const auto read = read_all(
        "head -c 8388608 /dev/zero | tr '\\0' a; echo; head -c 8388609 /dev/zero | tr '\\0' b; echo; echo next");
    ASSERT_EQ(read.lines.size(), 2u);
    EXPECT_EQ(read.lines[0], std::string(kLineCap, 'a'));
    EXPECT_EQ(read.lines[1], "next");
    const std::string warnings = log.text();
    const std::string warning = "dropped agent output line over 8388608 bytes";
    ASSERT_NE(warnings.find(warning), std::string::npos) << warnings;
    EXPECT_EQ(warnings.find(warning, warnings.find(warning) + 1), std::string::npos) << warnings;
}

TEST_F(OutputLinesTest, LineEndsAndBytes) {
    struct Case {
        const char* script;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"printf 'one\\ntwo'", {"one", "two"}},
        {"true", {}},
        {"printf 'a\\r\\n\\r\\n'", {"a\r", "\r"}},
        {"printf 'ok \\377\\376 x\\n'", {"ok \xEF\xBF\xBD\xEF\xBF\xBD x"}},
        {"printf '\\n\\n'", {"", ""}},
        {"printf 'caf\\303\\251\\n'", {"caf\xC3\xA9"}},
    };
    for (const auto& c : cases) EXPECT_EQ(read_all(c.script).lines, c.lines) << c.script;
}

TEST_F(OutputLinesTest, AnOverlongLastLineWithoutNewlineIsTheEnd) {
    morvellan_test::LogCapture log;
    const auto read = read_all("echo first; head -c 8388609 /dev/zero | tr '\\0' c");
    EXPECT_EQ(read.lines, std::vector<std::string>{"first"});
}

TEST_F(OutputLinesTest, AGrandchildHoldingThePipesEndsNeitherReaderNorCollectorLate) {
    // The sleeper keeps both pipes open after its parent has exited.
    const std::string marker = morvellan_test::test_marker();
    const auto read = read_all("sleep 300 & echo hi; echo oops >&2; exit 1");
    EXPECT_EQ(read.lines, std::vector<std::string>{"hi"});
    EXPECT_EQ(read.tail, "oops\n");
    EXPECT_EQ(morvellan_test::wait_marked_gone(marker, std::chrono::seconds(10)), std::vector<pid_t>{});
}

TEST_F(OutputLinesTest, AGrandchildThatGoesOnWritingIsReadUntilItFallsSilent) {
    // Each late line forks a sleep first; on a loaded machine that gap can pass the fixture's short
    // silence, which would end the pipe for a reason this test is not about.
    auto timings = short_timings();
    timings.exit_silence = std::chrono::seconds(2);
    ScopedTimings patient(timings);
    const auto read = read_all("(for i in 1 2 3; do sleep 0.05; echo late $i; done; sleep 300) & echo hi");
    EXPECT_EQ(read.lines, (std::vector<std::string>{"hi", "late 1", "late 2", "late 3"}));
}

}  // namespace
}  // namespace morvellan_server::orchestration::turn::process
