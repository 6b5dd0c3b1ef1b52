// read_file: numbered lines of a text file, read once in pieces.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "harness/tools/files.h"
#include "harness/tools/files/internal/texts.h"

namespace morvellan_server::harness::tools::files {
namespace {

constexpr std::size_t kMaxLineChars = 2000;
// The bytes of a shown line kept before decoding: every character (a valid sequence or one
// invalid one) takes at most four bytes, so these always decode to more than kMaxLineChars.
constexpr std::size_t kKeptLineBytes = (kMaxLineChars + 1) * 4;
constexpr std::size_t kMaxResultBytes = 39900;
constexpr std::size_t kChunkBytes = 256 * 1024;

// Walks the file's bytes line by line, keeping only the lines it shows.
class Lines {
public:
    Lines(std::uint64_t offset, std::uint64_t limit) : offset_(offset), limit_(limit), last_shown_(offset - 1) {}

    void feed(const char* data, std::size_t size) {
        const char* const end = data + size;
        while (data < end) {
            const auto* feed = static_cast<const char*>(std::memchr(data, '\n', static_cast<std::size_t>(end - data)));
            const char* const stop = feed ? feed : end;
            take(data, static_cast<std::size_t>(stop - data));
            if (feed == nullptr) return;
            finish(true);
            data = feed + 1;
        }
    }

    // The text after the last line feed is one more line when not empty.
    void end() {
        if (line_bytes_ > 0) finish(false);
    }

    std::string result() && {
        if (last_shown_ < lines_) {
            char note[96];
            std::snprintf(note, sizeof note, "\n(%" PRIu64 " lines in all; read on with offset %" PRIu64 ")", lines_,
                          last_shown_ + 1);
            out_ += note;
        }
        return std::move(out_);
    }

private:
    bool showing(std::uint64_t number) const { return !full_ && number >= offset_ && number - offset_ < limit_; }

    void take(const char* data, std::size_t size) {
        if (size == 0) return;
        if (showing(lines_ + 1) && kept_.size() < kKeptLineBytes) {
            kept_.append(data, std::min(size, kKeptLineBytes - kept_.size()));
        }
        line_bytes_ += size;
    }

    void finish(bool by_feed) {
        const std::uint64_t number = ++lines_;
        if (showing(number)) {
            // A carriage return before the line feed goes with it; a line cut short ends
            // far past where the return could matter.
            if (by_feed && line_bytes_ == kept_.size() && kept_.ends_with('\r')) kept_.pop_back();
            const std::string text = decode_text(kept_);
            char head[32];
            const int head_size = std::snprintf(head, sizeof head, "%6" PRIu64 "\t", number);
            const std::string_view shown = first_chars(text, kMaxLineChars);
            const std::size_t size = static_cast<std::size_t>(head_size) + shown.size() + 1;
            if (!out_.empty() && out_.size() + size > kMaxResultBytes) {
                full_ = true;
            } else {
                out_.append(head, static_cast<std::size_t>(head_size));
                out_ += shown;
                out_ += '\n';
                last_shown_ = number;
            }
        }
        kept_.clear();
        line_bytes_ = 0;
    }

    const std::uint64_t offset_;
    const std::uint64_t limit_;
    std::uint64_t lines_ = 0;
    std::uint64_t last_shown_;
    std::uint64_t line_bytes_ = 0;
    bool full_ = false;
    std::string kept_;
    std::string out_;
};

// Fills the buffer from the descriptor up to its size or the end of the file; the bytes read, or
// the error number as a negative value.
std::int64_t read_some(int fd, char* into, std::size_t room) {
    std::size_t have = 0;
    while (have < room) {
        const ssize_t got = ::read(fd, into + have, room - have);
        if (got < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        if (got == 0) break;
        have += static_cast<std::size_t>(got);
    }
    return static_cast<std::int64_t>(have);
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t limit) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        return fail(internal::path_text(path) + " is a directory; use list_dir");
    }
    auto file = MV_TRY(open_regular(path));
    if (offset == 0) offset = 1;

    std::vector<char> buffer(kChunkBytes);
    // The binary test looks at the first bytes only, so they are read before anything is shown.
    const std::int64_t first = read_some(file.descriptor(), buffer.data(), kBinaryProbeBytes);
    if (first < 0) return fail(internal::os_failure(path, static_cast<int>(-first)));
    const std::string_view probe(buffer.data(), static_cast<std::size_t>(first));
    if (is_binary(probe)) return fail(internal::path_text(path) + " is a binary file");
    if (probe.empty()) return std::string("(empty file)");

    Lines lines(offset, limit);
    lines.feed(probe.data(), probe.size());
    for (;;) {
        const std::int64_t got = read_some(file.descriptor(), buffer.data(), buffer.size());
        if (got < 0) return fail(internal::os_failure(path, static_cast<int>(-got)));
        if (got == 0) break;
        lines.feed(buffer.data(), static_cast<std::size_t>(got));
    }
    lines.end();
    return std::move(lines).result();
}

}  // namespace morvellan_server::harness::tools::files
