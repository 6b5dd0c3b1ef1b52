#include "watch/ignore.h"

#include <sys/stat.h>

#include <optional>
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
std::vector<std::string_view> components(const stdfs::path& path) {
    const std::string_view text = path.native();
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

bool is_folder_now(const stdfs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

RootIgnoreRules ignore_rules(const stdfs::path& root) {
    RootIgnoreRules rules;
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
    for (const std::string_view part : components(relative)) {
        if (part == "/") continue;
        if (!joined.empty()) joined += '/';
        joined += part;
    }
    return utf8::lossy(joined);
}

bool is_reportable_change(const RootIgnoreRules& rules, const stdfs::path& absolute, const stdfs::path& relative) {
    const std::vector<std::string_view> parts = components(relative);
    if (parts.empty()) return false;
    if (parts.front() == ".git") return parts.size() == 2 && parts[1] != "index.lock" && !is_watchman_cookie(parts[1]);
    if (is_name(parts.back()) && is_watchman_cookie(parts.back())) return false;
    for (const std::string_view part : parts)
        if (part == "node_modules" || part == "target" || part == ".git") return false;
    if (rules.empty()) return true;

    std::vector<std::string_view> path = components(absolute);
    std::size_t from = !path.empty() && path.front() == "." ? 1 : 0;
    std::vector<std::string_view> root = components(rules.root);
    if (!root.empty() && root.front() == ".") root.erase(root.begin());
    if (!root.empty() && path.size() - from > 1 && path.size() - from >= root.size() &&
        std::equal(root.begin(), root.end(), path.begin() + static_cast<std::ptrdiff_t>(from)))
        from += root.size();
    if (from >= path.size()) return true;

    // The path, then each parent as a prefix of the same text.
    std::string joined;
    std::vector<std::size_t> ends;
    for (std::size_t i = from; i < path.size(); ++i) {
        if (!joined.empty()) joined += '/';
        joined += path[i];
        ends.push_back(joined.size());
    }
    IgnoreVerdict verdict = decide(rules, joined, is_folder_now(absolute));
    for (std::size_t i = ends.size() - 1; verdict == IgnoreVerdict::None && i > 0; --i)
        verdict = decide(rules, std::string_view(joined).substr(0, ends[i - 1]), true);
    return verdict != IgnoreVerdict::Ignored;
}

}  // namespace morvellan_server::watch
