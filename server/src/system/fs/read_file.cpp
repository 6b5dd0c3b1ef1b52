#include "system/fs/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "system/fs/atomic_write.h"
#include "system/os_error.h"
#include "utf8/utf8.h"

namespace morvellan_server::system::fs {

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
    auto text = read_whole_file(path);
    if (text && !utf8::is_valid(*text)) return std::nullopt;
    return text;
}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        size_ = other.size_;
    }
    return *this;
}

RegularFile::~RegularFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<RegularFile> open_regular_file(const std::filesystem::path& path, Links links) {
    return open_regular_file_at(AT_FDCWD, path.c_str(), links);
}

namespace {

// With `nonblocking` the descriptor keeps O_NONBLOCK, which reading a regular file ignores: for the
// readers here, which never hand it on.
std::optional<RegularFile> open_regular(int folder_fd, const char* name, Links links, bool nonblocking) {
    // O_NONBLOCK so that opening a FIFO does not wait for a writer; it is cleared once the file is
    // known to be regular.
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
    if (links == Links::Refuse) flags |= O_NOFOLLOW;
    int fd = -1;
    do {
        fd = ::openat(folder_fd, name, flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    RegularFile file(fd, static_cast<std::uint64_t>(info.st_size));
    if (nonblocking) return file;
    const int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) return std::nullopt;
    return file;
}

}  // namespace

std::optional<RegularFile> open_regular_file_at(int folder_fd, const char* name, Links links) {
    return open_regular(folder_fd, name, links, false);
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes, Links links) {
    return read_regular_file_at(AT_FDCWD, path.c_str(), max_bytes, links);
}

std::optional<std::string> read_regular_file_at(int folder_fd, const char* name, std::size_t max_bytes, Links links) {
    auto file = open_regular(folder_fd, name, links, true);
    if (!file) return std::nullopt;
    return read_open_file(*file, max_bytes);
}

std::optional<std::string> read_open_file(const RegularFile& file, std::size_t max_bytes) {
    if (file.size() > max_bytes) return std::nullopt;
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(file.size()));
    std::size_t have = 0;
    // One byte past the bound tells a file that grew while it was read from one that did not.
    char probe = 0;
    for (;;) {
        char* into = have < bytes.size() ? bytes.data() + have : &probe;
        const std::size_t room = have < bytes.size() ? bytes.size() - have : 1;
        const ssize_t got = ::read(file.descriptor(), into, room);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) break;
        if (have >= bytes.size()) {
            // Grew since it was opened: take it up to the bound, beyond gives none.
            if (bytes.size() >= max_bytes) return std::nullopt;
            bytes.push_back(probe);
            bytes.resize(std::min(max_bytes, bytes.size() * 2 + 4096));
            ++have;
            continue;
        }
        have += static_cast<std::size_t>(got);
    }
    bytes.resize(have);
    return bytes;
}

Status read_utf8_lines(const RegularFile& file, std::size_t max_line_bytes,
                       const std::function<void(std::optional<std::string_view> line)>& line) {
    return read_utf8_lines_until(file, max_line_bytes, std::size_t{1} << 20, [&](std::optional<std::string_view> l) {
        line(l);
        return true;
    });
}

Status read_utf8_lines_until(const RegularFile& file, std::size_t max_line_bytes, std::size_t piece_bytes,
                             const std::function<bool(std::optional<std::string_view> line)>& line) {
    const std::size_t piece = std::max<std::size_t>(piece_bytes, 4);
    // Room for a character the last piece cut short (at most three bytes) before the next piece.
    std::string buffer(piece + 4, '\0');
    bool stopped = false;
    std::size_t carried = 0;  // a character the last piece cut short, moved to the front
    std::string current;      // the line so far, when it began in an earlier piece
    bool overlong = false;    // the line so far is past the bound: its bytes are only checked
    auto take = [&](std::string_view head, bool ends) {
        if (!overlong && current.size() + head.size() > max_line_bytes) {
            overlong = true;
            current.clear();
            current.shrink_to_fit();
        }
        if (!ends) {
            if (!overlong) current.append(head);
            return;
        }
        if (overlong) {
            stopped = !line(std::nullopt);
        } else {
            std::string_view whole = head;
            if (!current.empty()) whole = current.append(head);
            if (!whole.empty() && whole.back() == '\r') whole.remove_suffix(1);
            stopped = !line(whole);
        }
        current.clear();
        overlong = false;
    };
    for (;;) {
        const ssize_t got = ::read(file.descriptor(), buffer.data() + carried, piece);
        if (got < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        if (got == 0) break;
        std::string_view bytes(buffer.data(), carried + static_cast<std::size_t>(got));
        const std::size_t tail = utf8::unfinished_tail(bytes);
        std::string_view whole = bytes.substr(0, bytes.size() - tail);
        // The whole lines before a byte that is not UTF-8 still go on, then the read fails.
        const std::size_t bad = utf8::first_invalid(whole);
        if (bad != std::string_view::npos) {
            const std::size_t last_end = whole.rfind('\n', bad);
            whole = last_end == std::string_view::npos ? std::string_view() : whole.substr(0, last_end + 1);
        }
        for (std::size_t at = 0; at < whole.size();) {
            const std::size_t end = whole.find('\n', at);
            if (end == std::string_view::npos) {
                take(whole.substr(at), false);
                break;
            }
            take(whole.substr(at, end - at), true);
            if (stopped) return {};
            at = end + 1;
        }
        if (bad != std::string_view::npos) return fail(std::string(kNotUtf8));
        std::copy(bytes.end() - static_cast<std::ptrdiff_t>(tail), bytes.end(), buffer.begin());
        carried = tail;
    }
    if (carried != 0) return fail(std::string(kNotUtf8));
    if (overlong || !current.empty()) take({}, true);
    return {};
}

}  // namespace morvellan_server::system::fs
