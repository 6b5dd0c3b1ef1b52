// An agent that floods its standard error cannot grow the application's memory: each run is a
// process of its own (tests/programs/stderr_flood.cpp), so its peak resident size is its own.
#include <gtest/gtest.h>

#include <cstdlib>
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

// The thread sanitizer keeps shadow memory and history for what the program touches (five to ten
// times its memory, by its own account), so there the bound grows by that factor: still far below
// the gigabyte an unbounded channel takes for the same flood.
#if defined(__SANITIZE_THREAD__)
constexpr long kShadowFactor = 5;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr long kShadowFactor = 5;
#else
constexpr long kShadowFactor = 1;
#endif
#else
constexpr long kShadowFactor = 1;
#endif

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
    // Under the address sanitizer, freed memory waits in its quarantine and would count as kept.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string no_quarantine = "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
    command.set_env("ASAN_OPTIONS", asan && *asan ? std::string(asan) + ":" + no_quarantine : no_quarantine);
    auto child = sp::spawn(command);
    MV_EXPECT_OK(child);
    if (!child) return {};
    const std::string out = morvellan_test::read_to_end(child->stdout_pipe());
    auto status = child->wait();
    MV_EXPECT_OK(status);
    if (status) {
        EXPECT_EQ(status->code, 0) << out;
    }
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
        EXPECT_LT(f.grew_kib, kShadowFactor * 32 * 1024) << mode;
        EXPECT_GT(f.tail, 0) << mode;
        EXPECT_LE(f.tail, static_cast<long>(kStderrTail)) << mode;
    }
}

}  // namespace
}  // namespace morvellan_server::orchestration::turn::process
