#include "watch/tree.h"

#include <string>
#include <system_error>

#include "logging/log.h"
#include "result.h"
#include "utf8/utf8.h"

namespace morvellan_server::watch::tree {
namespace {

namespace stdfs = std::filesystem;

// The path as the watcher names its roots: absolute, normal, with no trailing "/".
stdfs::path clean(const stdfs::path& path) {
    std::error_code ec;
    const stdfs::path absolute = stdfs::absolute(path, ec).lexically_normal();
    return absolute.has_filename() || absolute == absolute.root_path() ? absolute : absolute.parent_path();
}

}  // namespace

bool never_entered(const stdfs::path& root, const stdfs::path& folder) {
    const stdfs::path relative = clean(folder).lexically_relative(clean(root));
    std::size_t depth = 0;
    bool in_git = false;
    for (const stdfs::path& part : relative) {
        const std::string& name = part.native();
        if (name.empty() || name == ".") continue;
        if (name == "..") return false;  // not below the root: not ours to judge
        if (depth == 0 && name == ".git") {
            in_git = true;
        } else if (in_git || name == "node_modules" || name == "target" || name == ".git") {
            return true;
        }
        ++depth;
    }
    return false;
}

system::fs::WatchOptions watch_options(const stdfs::path& root) {
    system::fs::WatchOptions options;
    options.skip_folder = [root = clean(root)](const stdfs::path& folder) { return never_entered(root, folder); };
    return options;
}

void watch_path(system::fs::Watcher& watcher, const stdfs::path& path) {
    const Status watched = watcher.watch(path);
    if (!watched) logging::warn(kLogTarget, "failed to watch " + utf8::lossy(path.string()) + ": " + watched.error());
}

}  // namespace morvellan_server::watch::tree
