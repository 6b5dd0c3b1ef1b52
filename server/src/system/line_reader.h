// Lines out of a descriptor through a buffer of our own (never stdio, whose lock a blocked read
// holds): optionally bounded in length and in the time a line may take.
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace morvellan_server::system {

class LineReader {
public:
    enum class Got { Line, End, Error, TooLong, TimedOut };
    static constexpr std::size_t kBuffer = 8192;

    // Reads from `fd`, which the caller keeps open while the reader is used.
    explicit LineReader(int fd) : fd_(fd), buffer_(kBuffer) {}

    // The next line without its line feed (and a carriage return before it). A last line that the
    // stream ends without a line feed counts as a line. Past `max_bytes` the read stops with
    // TooLong; past the deadline with TimedOut.
    Got next(std::string& line, std::size_t max_bytes = std::numeric_limits<std::size_t>::max(),
             std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

    // Whether bytes already read wait in the buffer, so that the next call may not read at all.
    bool buffered() const { return begin_ < end_; }

private:
    int fd_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool ended_ = false;
};

}  // namespace morvellan_server::system
