#include "system/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace morvellan_server::system {

LineReader::Got LineReader::next(std::string& line, std::size_t max_bytes,
                                 std::optional<std::chrono::steady_clock::time_point> deadline) {
    line.clear();
    for (;;) {
        if (begin_ < end_) {
            const char* start = buffer_.data() + begin_;
            const auto* found = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
            const std::size_t take = found ? static_cast<std::size_t>(found - start) : end_ - begin_;
            if (line.size() + take > max_bytes) return Got::TooLong;
            line.append(start, take);
            begin_ += take;
            if (found) {
                ++begin_;
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return Got::Line;
            }
        }
        if (ended_) return line.empty() ? Got::End : Got::Line;
        if (deadline) {
            for (;;) {
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) return Got::TimedOut;
                pollfd one{fd_, POLLIN, 0};
                const int ready = ::poll(&one, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
                if (ready > 0) break;
                if (ready < 0 && errno != EINTR) return Got::Error;
            }
        }
        const ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return Got::Error;
        }
        begin_ = 0;
        end_ = static_cast<std::size_t>(got);
        if (got == 0) ended_ = true;
    }
}

}  // namespace morvellan_server::system
