// Which changes under a watched project root are worth reporting: the root's ignore rules, the
// fixed names that are never reported, and the text key of a changed path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "system/fs/ignore.h"
#include "system/text_map.h"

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
    // Tells one reading from another, even at the same address.
    std::uint64_t reading = 0;

    bool empty() const { return gitignore.empty() && exclude.empty(); }
};

// The root's rules; a file that is missing, not a regular file or too large adds nothing. No
// other ignore file counts (no subfolder's, no global one).
RootIgnoreRules ignore_rules(const std::filesystem::path& root);

// What a loop asking about many paths under one set of rules learnt of their parent folders: the
// verdict from a folder up to the top. A folder is matched as one whatever is on disk, so this
// holds for as long as the rules; it is dropped when other rules are asked about, and when it has
// grown large.
class ParentVerdicts {
public:
    std::optional<system::fs::IgnoreVerdict> find(const RootIgnoreRules& rules, std::string_view folder);
    void keep(std::string_view folder, system::fs::IgnoreVerdict verdict);

private:
    const RootIgnoreRules* rules_ = nullptr;
    std::uint64_t reading_ = 0;
    system::TextMap<system::fs::IgnoreVerdict> known_;
};

// Whether a change is reported: `absolute` lies under the rules' root and `relative` is the same
// path relative to it. Inside the root's ".git" only its direct entries count (not index.lock or
// a watchman cookie); a "node_modules", "target" or ".git" component anywhere hides a change,
// as does a watchman cookie; then the path, and failing that each parent folder up to the top, is
// matched, the first with a matching pattern deciding. The path is a folder when it is one on disk
// now, taken without following a link; a deleted path is a file.
// `parents`, when given, keeps the parent folders' verdicts for the next calls with the same rules.
bool is_reportable_change(const RootIgnoreRules& rules, const std::filesystem::path& absolute,
                          const std::filesystem::path& relative, ParentVerdicts* parents = nullptr);
// The same for the paths' bytes, so that a loop need not make paths of its texts.
bool is_reportable_text(const RootIgnoreRules& rules, const std::string& absolute, std::string_view relative,
                        ParentVerdicts* parents);

// Components joined by single "/", none of them "." or "..": such a text is its own slash_path,
// less any bytes that are not UTF-8.
bool is_plain_relative(std::string_view text);

// Whether the file name begins with ".watchman-cookie-".
bool is_watchman_cookie(std::string_view name);

// The path's components joined by "/", bytes that are not UTF-8 replaced by U+FFFD.
std::string slash_path(const std::filesystem::path& relative);

}  // namespace morvellan_server::watch
