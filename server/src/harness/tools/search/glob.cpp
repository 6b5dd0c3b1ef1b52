// glob: files under a folder whose paths match a pattern, newest first.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "harness/tools/describe/display_path.h"
#include "harness/tools/search.h"
#include "harness/tools/search/internal/file_times.h"
#include "harness/tools/search/internal/glob_pattern.h"
#include "system/fs/walk.h"
#include "utf8/utf8.h"

namespace morvellan_server::harness::tools::search {
namespace {

constexpr std::size_t kMaxFiles = 200;

// Paths live one after another in one text, so a kept file costs no allocation of its own.
struct Kept {
    std::int64_t modified_ns;
    std::size_t offset;  // of its path below the base folder, as the file system gives it; grows in walk order
    std::size_t size;
};

}  // namespace

Result<std::string> glob(std::string_view pattern, const std::filesystem::path& path,
                         const std::filesystem::path& root) {
    const bool has_slash = pattern.find('/') != std::string_view::npos;
    const auto matcher = MV_TRY(
        detail::GlobPattern::compile(pattern, has_slash ? detail::Separators::Kept : detail::Separators::Crossed));
    // Names are matched as text; only the rare name that is not UTF-8 pays for a repaired copy.
    const auto matches = [&](std::string_view name) {
        return utf8::is_valid(name) ? matcher.matches(name) : matcher.matches(utf8::lossy(name));
    };
    std::vector<Kept> kept;
    std::string paths;
    // Reading the times is most of a large glob's cost: it goes on beside the walk.
    detail::FileTimes times;
    system::fs::walk_files(path, [&](const system::fs::WalkedFile& file) {
        if (!matches(file.path) && (has_slash || !matches(file.name))) {
            return true;
        }
        times.add(file.folder_fd, file.folder_turn, file.name);
        kept.push_back({0, paths.size(), file.path.size()});
        paths += file.path;
        return true;
    });
    if (kept.empty()) return std::string("No files found");
    const std::vector<std::int64_t>& modified = times.times();
    for (std::size_t i = 0; i < kept.size(); ++i) kept[i].modified_ns = modified[i];
    // Newest first, equal times in walk order; only the files shown need their places.
    const std::size_t shown = std::min(kept.size(), kMaxFiles);
    std::partial_sort(kept.begin(), kept.begin() + std::ptrdiff_t(shown), kept.end(), [](const Kept& a, const Kept& b) {
        return a.modified_ns != b.modified_ns ? a.modified_ns > b.modified_ns : a.offset < b.offset;
    });
    std::string out;
    for (std::size_t i = 0; i < shown; ++i) {
        if (i > 0) out += '\n';
        out += describe::display_path(path / std::string_view(paths).substr(kept[i].offset, kept[i].size), root);
    }
    if (kept.size() > kMaxFiles) out += "\n(" + std::to_string(kept.size()) + " files in all; narrow the pattern)";
    return out;
}

}  // namespace morvellan_server::harness::tools::search
