#include "logging/thread_log/chat_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "system/fs/atomic_write.h"
#include "utf8/utf8.h"

namespace morvellan_server::logging::thread_log {

namespace fs = std::filesystem;

namespace {

// The file's bytes; a file that cannot be read gives nothing.
std::string read_whole(const fs::path& path) {
    std::string out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            out.clear();
            break;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace

SplitLog split_header(std::string_view content) {
    std::string needle = "\n";
    needle += kMarker;
    needle += '\n';
    const std::size_t at = content.find(needle);
    if (at == std::string_view::npos) return {std::nullopt, content};
    const std::size_t end = at + needle.size();
    return {content.substr(0, end), content.substr(end)};
}

std::string_view keep_tail(std::string_view log, std::uint64_t keep) {
    if (log.size() <= keep) return log;
    const std::size_t from = log.size() - static_cast<std::size_t>(keep);
    const std::size_t lf = log.find('\n', from);
    if (lf == std::string_view::npos) return {};
    return log.substr(lf + 1);
}

void ChatFile::write_line(std::string_view line) {
    if (!file_.is_open()) file_.open();
    if (file_.is_open() && file_.size() > kCutAbove) (void)rewrite_with_header(std::nullopt, kKeptAfterCut);
    if (file_.is_open()) file_.write_line(line);
}

Status ChatFile::rewrite_with_header(const std::optional<std::string>& header, std::uint64_t keep) {
    file_.close();
    std::string content = read_whole(path());
    // A stray byte costs one replacement character, not the file.
    if (!utf8::is_valid(content)) content = utf8::lossy(content);
    const SplitLog parts = split_header(content);
    std::string next;
    if (header) {
        next = *header;
        next += '\n';
        next += kMarker;
        next += '\n';
    } else if (parts.header) {
        next = *parts.header;
    }
    next += keep_tail(parts.log, keep);
    Status written = system::fs::write_file_atomic(path(), next);
    if (!written) return written;
    file_.open();
    return {};
}

}  // namespace morvellan_server::logging::thread_log
