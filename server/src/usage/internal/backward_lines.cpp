#include "usage/internal/backward_lines.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace morvellan_server::usage {

namespace {

// The whole range [at, at + size) of the file into `out`; false on a read error or an early end.
bool read_at(int fd, std::uint64_t at, std::size_t size, std::string& out) {
    out.resize(size);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(at + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// The last line feed of the text; glibc's memrchr keeps a chunk of a huge unbroken file cheap.
std::size_t last_feed(std::string_view text) {
    const void* at = text.empty() ? nullptr : ::memrchr(text.data(), '\n', text.size());
    return at ? static_cast<std::size_t>(static_cast<const char*>(at) - text.data()) : std::string_view::npos;
}

}  // namespace

bool find_line_backwards(const system::fs::RegularFile& file, std::size_t chunk, std::size_t max_line,
                         const std::function<bool(std::string_view line)>& found) {
    std::uint64_t end = file.size();
    // The start of a line whose end the later chunks held; `overlong` once it passed max_line.
    std::string carry;
    bool overlong = false;
    std::string bytes;
    while (end > 0) {
        const std::uint64_t start = end - std::min<std::uint64_t>(chunk, end);
        if (!read_at(file.descriptor(), start, static_cast<std::size_t>(end - start), bytes)) return false;
        end = start;
        bytes += carry;
        carry.clear();
        std::string_view rest = bytes;
        // The line the chunk ends in continues the carried one; an overlong one is dropped whole.
        std::size_t line_end = rest.size();
        if (overlong) {
            const std::size_t feed = last_feed(rest);
            if (feed == std::string_view::npos) continue;
            line_end = feed;
            overlong = false;
        }
        rest = rest.substr(0, line_end);
        for (;;) {
            const std::size_t feed = last_feed(rest);
            if (feed == std::string_view::npos) break;
            if (found(rest.substr(feed + 1))) return true;
            rest = rest.substr(0, feed);
        }
        // What is left before the chunk's first line feed is a whole line only at the file's start.
        if (start == 0) return found(rest);
        if (rest.size() > max_line) {
            overlong = true;
        } else {
            carry.assign(rest);
        }
    }
    return false;
}

}  // namespace morvellan_server::usage
