// An agent that floods its standard error cannot grow the application's memory: each run is a
// process of its own (tests/programs/stderr_flood.cpp), so its peak resident size is its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "orchestration/turn/process/stderr_tail.h"
#include "support/result_assert.h"
#include "support/test_dir.h"
#include "system/helpers.h"
#include "system/process/process.h"

namespace morvellan_server::orchestration::turn::process {
namespace {

namespace fs = std::filesystem;
namespace sp = system::process;

struct Flood {
    long grew_kib = -1;
    long tail = -1;
};

Flood flood(const std::string& mode) {
    const fs::path folder = morvellan_test::test_dir() / ("flood-" + mode);
    fs::create_directories(folder);
    sp::Command command;
    command.program = MORVELLAN_TEST_STDERR_FLOOD;
    command.args = {folder.string(), mode, "256"};
    command.stdout_stream = sp::PipeStream{};
    auto child = sp::spawn(command);
    MV_EXPECT_OK(child);
    if (!child) return {};
    const std::string out = morvellan_test::read_to_end(child->stdout_pipe());
    auto status = child->wait();
    MV_EXPECT_OK(status);
    if (status) EXPECT_EQ(status->code, 0) << out;
    Flood f;
    std::string grew, kib, tail;
    std::istringstream(out) >> grew >> f.grew_kib >> kib >> tail >> f.tail;
    EXPECT_EQ(grew + " " + kib + " " + tail, "grew KiB tail") << out;
    return f;
}

// 256 MiB of error output, in lines and in one line, each piece a debug entry of the chat log.
TEST(StderrFlood, KeepsThePeakResidentSizeWithin32MiB) {
    for (const std::string mode : {"lines", "one-line"}) {
        const Flood f = flood(mode);
        EXPECT_GE(f.grew_kib, 0) << mode;
        EXPECT_LT(f.grew_kib, 32 * 1024) << mode;
        EXPECT_GT(f.tail, 0) << mode;
        EXPECT_LE(f.tail, static_cast<long>(kStderrTail)) << mode;
    }
}

}  // namespace
}  // namespace morvellan_server::orchestration::turn::process
