// grep: lines of files that a regular expression matches, in walk order.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "harness/tools/describe/display_path.h"
#include "harness/tools/files.h"
#include "harness/tools/search.h"
#include "harness/tools/search/internal/glob_pattern.h"
#include "harness/tools/search/internal/line_budget.h"
#include "harness/tools/search/internal/line_search.h"
#include "system/fs/read_file.h"
#include "system/fs/walk.h"
#include "utf8/space.h"
#include "utf8/utf8.h"

namespace morvellan_server::harness::tools::search {
namespace {

constexpr std::size_t kMaxMatches = 200;
constexpr std::size_t kMaxLineChars = 300;
// Files are read in pieces of this size: whole lines are searched where they lie in the piece.
constexpr std::size_t kPiece = 1 << 20;
// A line longer than a piece is gathered apart; a search keeps this much of it outside the
// shared budget, as it keeps its piece.
constexpr std::size_t kLineAllowance = 1 << 20;

// The decoded text of a line the pieces cut: anonymous pages grown in place (mremap), so a line
// of any length is held once and never copied to grow.
class LongLine {
public:
    LongLine() = default;
    LongLine(const LongLine&) = delete;
    LongLine& operator=(const LongLine&) = delete;
    ~LongLine() { release(); }

    std::string_view text() const { return {data_, size_}; }
    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }

    // Room for `capacity` bytes in all; false when the system gives no memory.
    bool grow_to(std::size_t capacity) {
        void* grown = capacity_ == 0
                          ? ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                          : ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
        if (grown == MAP_FAILED) return false;
        data_ = static_cast<char*>(grown);
        capacity_ = capacity;
        return true;
    }
    void append(std::string_view bytes) {
        std::memcpy(data_ + size_, bytes.data(), bytes.size());
        size_ += bytes.size();
    }
    void clear() { size_ = 0; }
    void release() {
        if (capacity_ != 0) ::munmap(data_, capacity_);
        data_ = nullptr;
        size_ = capacity_ = 0;
    }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

class Search {
public:
    Search(const detail::LineSearch& expression, const std::filesystem::path& root, detail::LineBudget& budget)
        : expression_(expression), root_(root), budget_(budget), ticket_(budget.enter()) {}
    Search(const Search&) = delete;
    Search& operator=(const Search&) = delete;
    ~Search() {
        drop_line();
        budget_.leave(ticket_);
    }

    // False once the search is over (the 201st match).
    bool file(system::fs::RegularFile file, const std::filesystem::path& path) {
        path_ = &path;
        shown_.clear();
        line_number_ = 1;
        if (piece_.empty()) piece_.resize(kPiece);
        std::size_t kept = 0;  // bytes of a character the last piece cut, moved to the front
        bool first = true;
        for (;;) {
            std::size_t have = kept;
            bool end = false;
            // The first piece holds the whole binary probe unless the file is shorter.
            while (have < (first ? files::kBinaryProbeBytes : kept + 1)) {
                const ssize_t got = ::read(file.descriptor(), piece_.data() + have, piece_.size() - have);
                if (got < 0 && errno == EINTR) continue;
                if (got < 0) {  // unreadable: passed over, what was found stays
                    drop_line();
                    return true;
                }
                if (got == 0) {
                    end = true;
                    break;
                }
                have += static_cast<std::size_t>(got);
            }
            const std::string_view piece(piece_.data(), have);
            if (first && files::is_binary(piece)) return true;
            first = false;
            // Pieces end between characters, so each decodes as the whole file would.
            kept = end ? 0 : utf8::unfinished_tail(piece);
            if (!feed(piece.substr(0, have - kept))) {
                drop_line();
                return std::exchange(no_memory_, false);
            }
            if (end) break;
            std::memmove(piece_.data(), piece_.data() + have - kept, kept);
        }
        const bool going = line_.empty() || search_text(line_.text());
        drop_line();
        return going;
    }

    std::string result() const {
        if (results_.empty()) return "No matches";
        std::string out;
        for (const auto& line : results_) {
            if (!out.empty()) out += '\n';
            out += line;
        }
        if (over_) out += "\n(more than " + std::to_string(kMaxMatches) + " matches; narrow the search)";
        return out;
    }

private:
    // Bytes of the file in order, ending between characters; false once the search or the file is
    // over.
    bool feed(std::string_view bytes) {
        if (!line_.empty()) {
            const std::size_t feed_at = bytes.find('\n');
            if (feed_at == std::string_view::npos) return add_to_line(bytes);
            if (!add_to_line(bytes.substr(0, feed_at + 1))) return false;
            const bool going = search_text(line_.text());
            drop_line();
            if (!going) return false;
            bytes.remove_prefix(feed_at + 1);
        }
        const std::size_t last_line_feed = bytes.rfind('\n');
        if (last_line_feed == std::string_view::npos) return add_to_line(bytes);
        if (!search_bytes(bytes.substr(0, last_line_feed + 1))) return false;
        return add_to_line(bytes.substr(last_line_feed + 1));
    }

    // Whole lines of raw bytes: searched where they lie unless they hold invalid UTF-8, which the
    // expression must see as U+FFFD.
    bool search_bytes(std::string_view bytes) {
        if (utf8::is_valid(bytes)) return search_text(bytes);
        return search_text(files::decode_text(bytes));
    }

    // Gathers the start of a line whose end is still to come; false when no memory is left for
    // it, which passes the rest of the file over (what was found stays).
    bool add_to_line(std::string_view bytes) {
        if (bytes.empty()) return true;
        std::string decoded;
        if (!utf8::is_valid(bytes)) {
            decoded = files::decode_text(bytes);
            bytes = decoded;
        }
        const std::size_t need = line_.size() + bytes.size();
        if (need > line_.capacity()) {
            // A quarter more each time, in whole pieces: few moves, little taken and not used.
            const std::size_t capacity =
                (std::max(need, line_.capacity() + line_.capacity() / 4) + kPiece - 1) / kPiece * kPiece;
            const std::size_t charged = capacity > kLineAllowance ? capacity - kLineAllowance : 0;
            if (charged > charged_) {
                budget_.take(ticket_, charged - charged_);
                charged_ = charged;
            }
            if (!line_.grow_to(capacity)) {
                no_memory_ = true;
                return false;
            }
        }
        line_.append(bytes);
        return true;
    }

    void drop_line() {
        line_.release();
        budget_.give_back(charged_);
        charged_ = 0;
    }

    // Decoded whole lines (the last may lack its line feed); false once the search is over.
    bool search_text(std::string_view text) {
        bool going = true;
        expression_.matching_lines(text, [&](std::size_t index, std::string_view line) {
            if (results_.size() == kMaxMatches) {
                over_ = true;
                going = false;
                return false;
            }
            if (shown_.empty()) shown_ = describe::display_path(*path_, root_);
            const std::string_view trimmed = utf8::trim_space(line);
            results_.push_back(shown_ + ":" + std::to_string(line_number_ + index) + ": " +
                               std::string(files::first_chars(trimmed, kMaxLineChars)));
            return true;
        });
        line_number_ += files::count_lines(text);
        return going;
    }

    const detail::LineSearch& expression_;
    const std::filesystem::path& root_;
    detail::LineBudget& budget_;
    const std::uint64_t ticket_;
    std::vector<std::string> results_;
    // The read buffer, kept from file to file.
    std::string piece_;
    LongLine line_;
    std::size_t charged_ = 0;  // what line_ holds of the budget
    const std::filesystem::path* path_ = nullptr;
    std::string shown_;  // the display path, made at the file's first match
    std::size_t line_number_ = 1;
    bool over_ = false;
    bool no_memory_ = false;  // the file's line found no memory: the file is passed over
};

}  // namespace

Result<std::string> grep(std::string_view pattern, const std::filesystem::path& path,
                         const std::optional<std::string>& filter, bool case_insensitive,
                         const std::filesystem::path& root) {
    const auto expression = MV_TRY(detail::LineSearch::compile(pattern, case_insensitive));
    std::optional<detail::GlobPattern> glob_filter;
    if (filter) glob_filter = MV_TRY(detail::GlobPattern::compile(*filter, detail::Separators::Crossed));
    const auto wanted = [&](std::string_view relative, std::string_view name) {
        return !glob_filter || glob_filter->matches(utf8::lossy(relative)) || glob_filter->matches(utf8::lossy(name));
    };
    Search search(expression, root, detail::shared_line_budget());
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
        // One file, links followed; a FIFO or a device is never opened for reading.
        if (!S_ISREG(info.st_mode)) return fail(utf8::lossy(path.string()) + " is not a regular file");
        if (!wanted("", path.filename().string())) return search.result();
        if (auto file = system::fs::open_regular_file(path, system::fs::Links::Follow))
            search.file(std::move(*file), path);
        return search.result();
    }
    system::fs::walk_files(path, [&](const system::fs::WalkedFile& walked) {
        if (!wanted(walked.path, walked.name)) return true;
        const std::string name(walked.name);
        auto file = system::fs::open_regular_file_at(walked.folder_fd, name.c_str(), system::fs::Links::Refuse);
        if (!file) return true;
        return search.file(std::move(*file), path / walked.path);
    });
    return search.result();
}

}  // namespace morvellan_server::harness::tools::search
