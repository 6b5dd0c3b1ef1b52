#include "watch/ignore.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "system/fs/read_file.h"
#include "utf8/utf8.h"

namespace morvellan_server::watch {
namespace {

namespace stdfs = std::filesystem;
using system::fs::IgnoreRules;
using system::fs::IgnoreVerdict;

constexpr std::string_view kCookiePrefix = ".watchman-cookie-";

// The path's components as the platform's path type gives them: a leading "/" is one, repeated
// and trailing separators count for nothing, and "." only at the start.
std::vector<std::string_view> components(std::string_view text) {
    std::vector<std::string_view> parts;
    if (text.starts_with('/')) parts.emplace_back(text.substr(0, 1));
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('/', at), text.size());
        const std::string_view part = text.substr(at, end - at);
        if (!part.empty() && (part != "." || parts.empty())) parts.push_back(part);
        at = end + 1;
    }
    return parts;
}

bool is_name(std::string_view part) { return part != "/" && part != "." && part != ".."; }

IgnoreRules rules_of(const stdfs::path& file, system::fs::Links links) {
    const std::optional<std::string> text = system::fs::read_regular_file(file, kMaxIgnoreFileBytes, links);
    return text ? IgnoreRules::parse(*text) : IgnoreRules{};
}

// The later file's pattern decides where both match.
IgnoreVerdict decide(const RootIgnoreRules& rules, std::string_view path, bool is_folder) {
    const IgnoreVerdict verdict = rules.exclude.decide(path, is_folder);
    return verdict != IgnoreVerdict::None ? verdict : rules.gitignore.decide(path, is_folder);
}

bool is_folder_now(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

constexpr std::size_t kMostParentVerdicts = 1 << 14;

// What the fixed names say of a relative path's components before any pattern: reported or not,
// or nothing.
std::optional<bool> fixed_names(const std::vector<std::string_view>& parts) {
    if (parts.empty()) return false;
    if (parts.front() == ".git") return parts.size() == 2 && parts[1] != "index.lock" && !is_watchman_cookie(parts[1]);
    if (is_name(parts.back()) && is_watchman_cookie(parts.back())) return false;
    for (const std::string_view part : parts)
        if (part == "node_modules" || part == "target" || part == ".git") return false;
    return std::nullopt;
}

// The path's verdict as a file and as a folder: the disk is asked which it is only when they
// differ, as a stat costs more than matching twice.
IgnoreVerdict own_verdict(const RootIgnoreRules& rules, std::string_view path, const std::string& absolute) {
    const IgnoreVerdict as_file = decide(rules, path, false);
    if (!rules.gitignore.has_folder_rules() && !rules.exclude.has_folder_rules()) return as_file;
    const IgnoreVerdict as_folder = decide(rules, path, true);
    if (as_file == as_folder) return as_file;
    return is_folder_now(absolute) ? as_folder : as_file;
}

// The path's own verdict, else its parents' from the deepest up, the first with one deciding.
// `ends` are where the path's prefixes end, the last the path itself.
bool reportable(const RootIgnoreRules& rules, std::string_view joined, std::span<const std::size_t> ends,
                const std::string& absolute, ParentVerdicts* parents) {
    IgnoreVerdict verdict = own_verdict(rules, joined, absolute);
    if (verdict != IgnoreVerdict::None) return verdict != IgnoreVerdict::Ignored;
    const std::size_t folders = ends.size() - 1;
    std::size_t decided = folders;  // the parents from here down were matched in this call
    for (std::size_t i = folders; i > 0; --i) {
        const std::string_view folder = joined.substr(0, ends[i - 1]);
        if (parents) {
            if (const std::optional<IgnoreVerdict> known = parents->find(rules, folder)) {
                verdict = *known;
                break;
            }
        }
        decided = i - 1;
        verdict = decide(rules, folder, true);
        if (verdict != IgnoreVerdict::None) break;
    }
    if (parents)
        for (std::size_t k = decided; k < folders; ++k) parents->keep(joined.substr(0, ends[k]), verdict);
    return verdict != IgnoreVerdict::Ignored;
}

// fixed_names for a plain relative text, read in place rather than split.
std::optional<bool> fixed_names_of_plain(std::string_view plain) {
    const std::size_t first = std::min(plain.find('/'), plain.size());
    const std::size_t last = plain.rfind('/');
    const std::string_view name = last == std::string_view::npos ? plain : plain.substr(last + 1);
    if (plain.substr(0, first) == ".git")
        return first != plain.size() && last == first && name != "index.lock" && !is_watchman_cookie(name);
    if (is_watchman_cookie(name)) return false;
    for (std::size_t at = 0; at <= plain.size();) {
        const std::size_t end = std::min(plain.find('/', at), plain.size());
        const std::string_view part = plain.substr(at, end - at);
        if (part == "node_modules" || part == "target" || part == ".git") return false;
        at = end + 1;
    }
    return std::nullopt;
}

// Where a plain text's prefixes end, the last the text itself: on the stack for common depths,
// as this runs once a changed path.
bool plain_reportable(const RootIgnoreRules& rules, std::string_view plain, const std::string& absolute,
                      ParentVerdicts* parents) {
    std::array<std::size_t, 64> stacked;
    std::vector<std::size_t> heaped;
    const std::size_t count = static_cast<std::size_t>(std::count(plain.begin(), plain.end(), '/')) + 1;
    if (count > stacked.size()) heaped.resize(count);
    const std::span<std::size_t> ends = heaped.empty() ? std::span<std::size_t>(stacked.data(), count) : heaped;
    std::size_t k = 0;
    for (std::size_t at = plain.find('/'); at != std::string_view::npos; at = plain.find('/', at + 1)) ends[k++] = at;
    ends[k] = plain.size();
    return reportable(rules, plain, ends, absolute, parents);
}

}  // namespace

RootIgnoreRules ignore_rules(const stdfs::path& root) {
    static std::atomic<std::uint64_t> readings{0};
    RootIgnoreRules rules;
    rules.reading = ++readings;
    const std::string_view text = root.native();
    rules.root = text.starts_with("./") && text.size() > 2 ? stdfs::path(text.substr(2)) : root;
    // Git reads a .gitignore of the working tree only when it is no link; the exclude file it follows.
    rules.gitignore = rules_of(root / ".gitignore", system::fs::Links::Refuse);
    rules.exclude = rules_of(root / ".git" / "info" / "exclude", system::fs::Links::Follow);
    return rules;
}

bool is_watchman_cookie(std::string_view name) { return name.starts_with(kCookiePrefix); }

std::string slash_path(const stdfs::path& relative) {
    std::string joined;
    for (const std::string_view part : components(relative.native())) {
        if (part == "/") continue;
        if (!joined.empty()) joined += '/';
        joined += part;
    }
    return utf8::lossy(joined);
}

bool is_plain_relative(std::string_view text) {
    if (text.empty() || text.front() == '/' || text.back() == '/') return false;
    for (std::size_t at = 0; at <= text.size();) {
        const std::size_t end = std::min(text.find('/', at), text.size());
        const std::string_view part = text.substr(at, end - at);
        if (part.empty() || part == "." || part == "..") return false;
        at = end + 1;
    }
    return true;
}

std::optional<IgnoreVerdict> ParentVerdicts::find(const RootIgnoreRules& rules, std::string_view folder) {
    if (rules_ != &rules || reading_ != rules.reading) {
        known_.clear();
        rules_ = &rules;
        reading_ = rules.reading;
        return std::nullopt;
    }
    const auto it = known_.find(folder);
    if (it == known_.end()) return std::nullopt;
    return it->second;
}

void ParentVerdicts::keep(std::string_view folder, IgnoreVerdict verdict) {
    if (known_.size() >= kMostParentVerdicts) known_.clear();
    known_.emplace(folder, verdict);
}

bool is_reportable_change(const RootIgnoreRules& rules, const stdfs::path& absolute, const stdfs::path& relative,
                          ParentVerdicts* parents) {
    return is_reportable_text(rules, absolute.native(), relative.native(), parents);
}

bool is_reportable_text(const RootIgnoreRules& rules, const std::string& absolute, std::string_view relative,
                        ParentVerdicts* parents) {
    const bool is_plain = is_plain_relative(relative);
    if (is_plain) {
        if (const std::optional<bool> fixed = fixed_names_of_plain(relative)) return *fixed;
    } else if (const std::optional<bool> fixed = fixed_names(components(relative))) {
        return *fixed;
    }
    if (rules.empty()) return true;
    // The watcher's own paths are the root, a "/" and the relative text: nothing to join again.
    const std::string_view plain = relative;
    const std::string_view root = rules.root.native();
    const std::string_view whole = absolute;
    if (!root.empty() && is_plain && whole.size() == root.size() + 1 + plain.size() && whole.starts_with(root) &&
        whole[root.size()] == '/' && whole.ends_with(plain))
        // The text itself is the path below the root, its components joined by single "/".
        return plain_reportable(rules, plain, absolute, parents);

    std::vector<std::string_view> path = components(absolute);
    std::size_t from = !path.empty() && path.front() == "." ? 1 : 0;
    std::vector<std::string_view> root_parts = components(rules.root.native());
    if (!root_parts.empty() && root_parts.front() == ".") root_parts.erase(root_parts.begin());
    if (!root_parts.empty() && path.size() - from > 1 && path.size() - from >= root_parts.size() &&
        std::equal(root_parts.begin(), root_parts.end(), path.begin() + static_cast<std::ptrdiff_t>(from)))
        from += root_parts.size();
    if (from >= path.size()) return true;

    // The path, then each parent as a prefix of the same text.
    std::string joined;
    std::vector<std::size_t> ends;
    for (std::size_t i = from; i < path.size(); ++i) {
        if (!joined.empty()) joined += '/';
        joined += path[i];
        ends.push_back(joined.size());
    }
    return reportable(rules, joined, ends, absolute, parents);
}

}  // namespace morvellan_server::watch
