// The tail kept of a child's standard error: its newest bytes within a bound, read by one keeper
// thread while others may read the text and wait for the keeper to catch up with the pipe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "system/process/fd.h"

namespace morvellan_server::system::process {

// Keeps the tail within the bound, dropping its front up to a character boundary.
void keep_tail(std::string& tail, std::size_t limit);

// A line this long without a line feed is taken in pieces, so the keeper stays bounded.
inline constexpr std::size_t kStderrPiece = 65'536;

// A child's standard error read to its end into its newest `bound` bytes, from a character
// boundary. Each line is repaired to UTF-8 (a stray byte becomes U+FFFD, so a bad line loses
// nothing after it) and loses a carriage return before its line feed; a line longer than
// kStderrPiece comes in pieces cut at character boundaries. One thread runs `keep`; any thread
// may read the text meanwhile.
class StderrTail {
public:
    // Handed each piece as it is kept, on the keeper's thread: a line with its line feed, a piece
    // of a longer one, or the unfinished line the stream ends in.
    using OnPiece = std::function<void(std::string_view)>;
    // Bytes into the buffer; 0 at the end of the stream.
    using Read = std::function<std::size_t(char*, std::size_t)>;

    explicit StderrTail(std::size_t bound, OnPiece on_piece = {});
    StderrTail(const StderrTail&) = delete;
    StderrTail& operator=(const StderrTail&) = delete;

    // Reads the pipe to its end (or a read error), then closes it. Tracks when it waits on an
    // empty pipe, for wait_caught_up.
    void keep(Fd pipe);
    // Reads through `read`, for a pipe that ends on more than its end; wait_caught_up then waits
    // for the end.
    void keep(const Read& read);

    std::string text() const;
    // True once the keeper has taken in every line the pipe holds now (an unfinished last line
    // waits for its line feed), or has ended; false when `limit` passed first, as for a child
    // that keeps writing.
    bool wait_caught_up(std::chrono::milliseconds limit);

private:
    void run(const Read& read);
    void take(std::string_view bytes);
    void set_idle(bool idle);

    const std::size_t bound_;
    const OnPiece on_piece_;
    mutable std::mutex lock_;
    std::condition_variable changed_;  // the keeper went idle or ended
    std::string text_;
    // keep(Fd)'s pipe, read by the keeper alone and closed by it under the lock at its end, so a
    // look at what waits in it under the lock never meets a closed descriptor.
    Fd pipe_;
    // The keeper is about to wait on the pipe with every whole line it read in the text: with
    // nothing in the pipe, it has caught up.
    bool idle_ = false;
    bool ended_ = false;
};

}  // namespace morvellan_server::system::process
