// The standard-error keeper over real pipes, written by a thread of the test.
#include "system/process/stderr_tail.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/result_assert.h"
#include "system/process/fd.h"
#include "utf8/space.h"

namespace morvellan_server::system::process {
namespace {

using namespace std::chrono_literals;

constexpr auto kHangGuard = 30s;
constexpr std::size_t kBound = 2000;

struct Kept {
    std::string text;
    std::vector<std::string> pieces;
};

// What the keeper kept of `bytes`, written into the pipe while it reads.
Kept keep_written(const std::string& bytes) {
    Kept kept;
    auto pipe = make_pipe();
    MV_EXPECT_OK(pipe);
    if (!pipe) return kept;
    StderrTail tail(kBound, [&](std::string_view piece) { kept.pieces.emplace_back(piece); });
    std::thread writer([&] {
        MV_EXPECT_OK(write_all(pipe->write, bytes));
        pipe->write.reset();
    });
    tail.keep(std::move(pipe->read));
    writer.join();
    kept.text = tail.text();
    return kept;
}

std::string repeat(std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

TEST(StderrTail, BadBytesAreRepairedAndWhatFollowsIsKept) {
    const Kept kept = keep_written("before\n\xFF\xFE bad\r\nafter");
    EXPECT_EQ(kept.text, "before\n\xEF\xBF\xBD\xEF\xBF\xBD bad\nafter");
    EXPECT_EQ(kept.pieces, (std::vector<std::string>{"before\n", "\xEF\xBF\xBD\xEF\xBF\xBD bad\n", "after"}));
}

TEST(StderrTail, KeepsTheNewestBytesFromACharacterBoundaryAndEveryPieceWhole) {
    std::string lines;
    for (int i = 0; i < 20'000; ++i) lines += "line " + std::to_string(i) + " \xC3\xA9\n";
    // Far over the piece size, with cuts that would fall inside two-byte characters.
    const std::string long_line = "x" + repeat("\xC3\xA9", 600'000) + "\nend\n";
    struct Case {
        const std::string& bytes;
        std::size_t pieces;
    };
    for (const Case& c : {Case{lines, 20'000}, Case{long_line, long_line.size() / (2 * kStderrPiece)}}) {
        SCOPED_TRACE(c.bytes.size());
        const Kept kept = keep_written(c.bytes);
        EXPECT_EQ(kept.text, utf8::tail_at_char_boundary(c.bytes, kBound));
        EXPECT_GE(kept.pieces.size(), c.pieces);
        std::string whole;
        for (const std::string& piece : kept.pieces) {
            EXPECT_LE(piece.size(), 2 * kStderrPiece);
            whole += piece;
        }
        EXPECT_TRUE(whole == c.bytes) << "the pieces do not make up the input";
    }
}

TEST(StderrTail, TheCaughtUpWaitReturnsOnceWhatThePipeHoldsIsTakenIn) {
    auto pipe = make_pipe();
    MV_ASSERT_OK(pipe);
    StderrTail tail(kBound);
    std::thread keeper([&] { tail.keep(std::move(pipe->read)); });
    // More than a pipe holds, so the write returns while the keeper still has the end to read.
    MV_EXPECT_OK(write_all(pipe->write, std::string(1 << 18, 'x') + "\nlast\nunfinished"));
    const bool caught_up = tail.wait_caught_up(kHangGuard);
    const std::string while_open = tail.text();
    pipe->write.reset();
    keeper.join();
    EXPECT_TRUE(caught_up);
    EXPECT_TRUE(while_open.ends_with("x\nlast\n")) << while_open.substr(while_open.size() - 20);
    EXPECT_TRUE(tail.wait_caught_up(kHangGuard));
    EXPECT_TRUE(tail.text().ends_with("\nlast\nunfinished"));
}

}  // namespace
}  // namespace morvellan_server::system::process
