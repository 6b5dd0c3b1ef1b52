// grep: lines of files that a regular expression matches, in walk order.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "harness/tools/describe/display_path.h"
#include "harness/tools/files.h"
#include "harness/tools/search.h"
#include "harness/tools/search/internal/glob_pattern.h"
#include "harness/tools/search/internal/line_search.h"
#include "system/fs/read_file.h"
#include "system/fs/walk.h"
#include "utf8/space.h"
#include "utf8/utf8.h"

namespace morvellan_server::harness::tools::search {
namespace {

constexpr std::size_t kMaxMatches = 200;
constexpr std::size_t kMaxLineChars = 300;
// Files are read in pieces of this size: memory stays bounded by the longest line.
constexpr std::size_t kPiece = 1 << 20;

class Search {
public:
    Search(const detail::LineSearch& expression, const std::filesystem::path& root)
        : expression_(expression), root_(root) {}

    // False once the search is over (the 201st match).
    bool file(system::fs::RegularFile file, const std::filesystem::path& path) {
        std::string pending;  // bytes after the last line feed read so far
        std::string shown;    // the display path, made at the first match
        std::size_t line_number = 1;
        bool first = true;
        bool going = true;
        const auto search_block = [&](std::string_view bytes) {
            const std::string text = files::decode_text(bytes);
            expression_.matching_lines(text, [&](std::size_t index, std::string_view line) {
                if (results_.size() == kMaxMatches) {
                    over_ = true;
                    going = false;
                    return false;
                }
                if (shown.empty()) shown = describe::display_path(path, root_);
                const std::string_view trimmed = utf8::trim_space(line);
                results_.push_back(shown + ":" + std::to_string(line_number + index) + ": " +
                                   std::string(files::first_chars(trimmed, kMaxLineChars)));
                return true;
            });
            line_number += files::count_lines(bytes);
        };
        if (piece_.empty()) piece_.resize(kPiece);
        for (;;) {
            std::size_t have = 0;
            // The first piece holds the whole binary probe unless the file is shorter.
            while (have < (first ? files::kBinaryProbeBytes : 1)) {
                const ssize_t got = ::read(file.descriptor(), piece_.data() + have, piece_.size() - have);
                if (got < 0 && errno == EINTR) continue;
                if (got < 0) return true;  // unreadable: passed over, what was found stays
                if (got == 0) break;
                have += static_cast<std::size_t>(got);
            }
            const std::string_view piece(piece_.data(), have);
            if (first && files::is_binary(piece)) return true;
            first = false;
            if (have == 0) break;
            const std::size_t last_line_feed = piece.rfind('\n');
            if (last_line_feed == std::string_view::npos) {
                pending += piece;
                continue;
            }
            if (pending.empty()) {
                search_block(piece.substr(0, last_line_feed + 1));
            } else {
                pending += piece.substr(0, last_line_feed + 1);
                search_block(pending);
            }
            if (!going) return false;
            pending.assign(piece.substr(last_line_feed + 1));
        }
        if (!pending.empty()) search_block(pending);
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
    const detail::LineSearch& expression_;
    const std::filesystem::path& root_;
    std::vector<std::string> results_;
    // The read buffer, kept from file to file.
    std::string piece_;
    bool over_ = false;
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
    Search search(expression, root);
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
