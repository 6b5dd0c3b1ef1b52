// The project watcher's watch of a root: every folder below it but those whose changes are never
// reported, so that a large dependency tree costs no watches.
#pragma once

#include <filesystem>
#include <string_view>

#include "system/fs/watcher/watcher.h"

namespace morvellan_server::watch::tree {

inline constexpr std::string_view kLogTarget = "morvellan_server::watch::tree";

// Whether the watcher leaves `folder`, below `root`, unentered: a "node_modules" or "target"
// folder, a ".git" folder that is not the root's own, and every folder inside the root's ".git"
// (whose deeper entries are never reported; the ".git" folder itself is watched for HEAD and the
// index).
bool never_entered(const std::filesystem::path& root, const std::filesystem::path& folder);

// The options of a watcher that serves `root`: never_entered as its test of which folders to skip.
system::fs::WatchOptions watch_options(const std::filesystem::path& root);

// Watches `path` and the folders below it. A failure is logged as "failed to watch {path}: {error}"
// and the caller goes on without the watch.
void watch_path(system::fs::Watcher& watcher, const std::filesystem::path& path);

}  // namespace morvellan_server::watch::tree
