#include "provider/api/bridge/input.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "utf8/utf8.h"

namespace morvellan_server::provider::api {

BufferedReader::BufferedReader(int fd, std::size_t capacity) : fd_(fd), buffer_(capacity) {}

std::optional<std::string> BufferedReader::next_line() {
    std::string line;
    bool any = false;
    for (;;) {
        if (begin_ < end_) {
            any = true;
            const char* from = buffer_.data() + begin_;
            const auto* feed = static_cast<const char*>(std::memchr(from, '\n', end_ - begin_));
            const std::size_t take = feed != nullptr ? static_cast<std::size_t>(feed - from) + 1 : end_ - begin_;
            line.append(from, take);
            begin_ += take;
            if (feed != nullptr) break;
        }
        if (done_) break;
        ssize_t got = 0;
        do {
            got = ::read(fd_, buffer_.data(), buffer_.size());
        } while (got < 0 && errno == EINTR);
        begin_ = 0;
        end_ = got > 0 ? static_cast<std::size_t>(got) : 0;
        if (got == 0) {
            done_ = true;
            break;
        }
        if (got < 0) {
            done_ = true;
            return std::nullopt;
        }
    }
    if (!any || !utf8::is_valid(line)) {
        done_ = true;
        return std::nullopt;
    }
    return line;
}

std::string_view without_line_end(std::string_view line) {
    if (!line.ends_with('\n')) return line;
    line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

void read_bridge_input(std::shared_ptr<InputChannel> sender, BufferedReader reader) {
    while (auto line = reader.next_line()) {
        auto value = json::parse(without_line_end(*line));
        if (!value) continue;
        if (!sender->send(std::move(*value))) return;
    }
    sender->close();
}

}  // namespace morvellan_server::provider::api
