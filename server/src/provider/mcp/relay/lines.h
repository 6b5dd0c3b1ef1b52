// Line input and output on the relay's sockets and the proxy's pipes: a buffered reader that can
// bound a line's length and the time it may take, and a writer that sends each line whole.
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"
#include "system/process/fd.h"

namespace morvellan_server::provider::mcp::relay {

inline constexpr std::size_t kReadBuffer = 8192;

class LineReader {
public:
    enum class Got { Line, End, Error, TooLong, TimedOut };

    // Reads from `fd`, which the caller keeps open while the reader is used.
    explicit LineReader(int fd) : fd_(fd), buffer_(kReadBuffer) {}

    // The next line without its line feed (and a carriage return before it). A last line that the
    // stream ends without a line feed counts as a line. Past `max_bytes` the read stops with
    // TooLong; past the deadline with TimedOut.
    Got next(std::string& line, std::size_t max_bytes = std::numeric_limits<std::size_t>::max(),
             std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

private:
    int fd_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool ended_ = false;
};

// A socket shared by the threads of one connection: each line goes out whole under the lock. The
// socket closes when the last holder lets the writer go. The process ignores SIGPIPE, so a client
// that has gone gives an error.
class LineWriter {
public:
    explicit LineWriter(system::process::Fd fd) : fd_(std::move(fd)) {}
    // Writes the text and a line feed.
    Status write_line(std::string text);
    int fd() const { return fd_.get(); }

private:
    std::mutex lock_;
    system::process::Fd fd_;
};

}  // namespace morvellan_server::provider::mcp::relay
