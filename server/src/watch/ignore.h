// Which changes under a watched project root are worth reporting: the root's ignore rules, the
// fixed names that are never reported, and the text key of a changed path.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "system/fs/ignore.h"

namespace morvellan_server::watch {

// The most of an ignore file that is read; a larger one adds nothing.
inline constexpr std::size_t kMaxIgnoreFileBytes = 64 << 20;

// A root's rules: its ".gitignore", then its ".git/info/exclude", the later one deciding where
// both have a matching pattern. Read once; later edits count from the next watch.
struct RootIgnoreRules {
    // The root as given, less a leading "./".
    std::filesystem::path root;
    system::fs::IgnoreRules gitignore;
    system::fs::IgnoreRules exclude;

    bool empty() const { return gitignore.empty() && exclude.empty(); }
};

// The root's rules; a file that is missing, not a regular file or too large adds nothing. No
// other ignore file counts (no subfolder's, no global one).
RootIgnoreRules ignore_rules(const std::filesystem::path& root);

// Whether a change is reported: `absolute` lies under the rules' root and `relative` is the same
// path relative to it. Inside the root's ".git" only its direct entries count (not index.lock or
// a watchman cookie); a "node_modules", "target" or ".git" component anywhere hides a change,
// as does a watchman cookie; then the path, and failing that each parent folder up to the top, is
// matched, the first with a matching pattern deciding. The path is a folder when it is one on disk
// now, taken without following a link; a deleted path is a file.
bool is_reportable_change(const RootIgnoreRules& rules, const std::filesystem::path& absolute,
                          const std::filesystem::path& relative);

// Whether the file name begins with ".watchman-cookie-".
bool is_watchman_cookie(std::string_view name);

// The path's components joined by "/", bytes that are not UTF-8 replaced by U+FFFD.
std::string slash_path(const std::filesystem::path& relative);

}  // namespace morvellan_server::watch
