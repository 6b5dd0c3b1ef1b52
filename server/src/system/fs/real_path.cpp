#include "system/fs/real_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

namespace morvellan_server::system::fs {

bool path_inside(std::string_view path, std::string_view folder) {
    if (path.empty() || folder.empty() || !path.starts_with('/')) return false;
    if (folder == "/") return true;
    return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}
namespace {

// As many links as the system follows in one lookup.
constexpr int kMaxLinkHops = 40;

bool entry_exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

std::optional<std::string> existing_real_path(const std::string& path) {
    if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

bool path_inside_resolved(const std::string& path, const std::string& folder) {
    if (path_inside(path, folder)) return true;
    const auto real_path = resolve_real_path(path);
    if (!real_path) return false;
    const auto real_folder = resolve_real_path(folder);
    return real_folder && path_inside(*real_path, *real_folder);
}

std::optional<std::string> resolve_real_path(const std::string& path) {
    if (!path.starts_with('/') || path.find('\0') != std::string::npos) return std::nullopt;
    if (auto real = existing_real_path(path)) return real;
    // Not there (yet): the longest existing ancestor, then the rest as written.
    std::vector<std::string> rest;
    std::string prefix = path;
    while (true) {
        while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
        const auto cut = prefix.rfind('/');
        if (cut == std::string::npos) return std::nullopt;
        std::string name = prefix.substr(cut + 1);
        prefix.resize(cut == 0 ? 1 : cut);
        if (!name.empty() && name != ".") rest.push_back(std::move(name));
        if (auto real = existing_real_path(prefix)) {
            std::string out = *real;
            for (auto it = rest.rbegin(); it != rest.rend(); ++it) {
                if (*it == "..") return std::nullopt;
                // The first missing name that is an entry after all is a dangling link.
                if (it == rest.rbegin() && entry_exists(out + (out == "/" ? "" : "/") + *it)) return std::nullopt;
                if (out != "/") out += '/';
                out += *it;
            }
            return out;
        }
        if (prefix == "/") return std::nullopt;
    }
}

std::optional<std::string> real_target(const std::string& path) {
    if (auto real = resolve_real_path(path)) return real;
    std::filesystem::path at = path;
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        struct stat info {};
        if (::lstat(at.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) break;
        std::error_code error;
        const std::filesystem::path to = std::filesystem::read_symlink(at, error);
        if (error) break;
        at = to.is_absolute() ? to : at.parent_path() / to;
    }
    // Still a link after the last hop: a loop or a chain too long, which resolve_real_path refuses.
    return resolve_real_path(at.native());
}

std::optional<std::string> resolve_real_path_below(const std::string& root, const std::string& real_root,
                                                   const std::string& path) {
    std::string_view base = root;
    while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
    const bool below = base == "/" ? path.starts_with('/')
                                   : path.starts_with(base) && path.size() > base.size() && path[base.size()] == '/';
    if (!below || real_root.empty() || path.back() == '/' || path.find('\0') != std::string::npos)
        return resolve_real_path(path);
    std::string out = real_root;
    bool missing = false;
    std::string_view rest = std::string_view(path).substr(base == "/" ? 0 : base.size());
    while (!rest.empty()) {
        const auto from = rest.find_first_not_of('/');
        if (from == std::string_view::npos) break;
        rest.remove_prefix(from);
        const std::string_view name = rest.substr(0, rest.find('/'));
        rest.remove_prefix(name.size());
        if (name == "." || name == "..") return resolve_real_path(path);
        if (out != "/") out += '/';
        out += name;
        if (missing) continue;
        char target = 0;
        if (::readlink(out.c_str(), &target, 1) >= 0) return resolve_real_path(path);  // a link
        if (errno == EINVAL) continue;                                                 // an entry, not a link
        if (errno != ENOENT) return resolve_real_path(path);
        missing = true;  // the rest as written, as the whole walk does past the last existing name
    }
    return out;
}

}  // namespace morvellan_server::system::fs
