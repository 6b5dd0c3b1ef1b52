// Where a path ends up on disk once links are followed, also for a path not created yet.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morvellan_server::system::fs {

// The canonical path of an existing entry (links followed), or none.
std::optional<std::string> existing_real_path(const std::string& path);

// Component-wise, on absolute texts: `path` is `folder` or lies below it. Empty or relative texts
// are inside nothing.
bool path_inside(std::string_view path, std::string_view folder);

// `path` lies in `folder` as written, or once both are resolved by `resolve_real_path`: a tool that
// records the folder it ran in with its links resolved still names a place in a folder reached
// through a link.
bool path_inside_resolved(const std::string& path, const std::string& folder);

// The real path an absolute path names: its canonical path when it exists, else the canonical
// path of its nearest existing ancestor with the missing names appended as written. None when it
// cannot be said where it ends up: a relative or empty path, a NUL byte, a ".." among the missing
// names, or a first missing name that is an entry after all (a dangling link).
std::optional<std::string> resolve_real_path(const std::string& path);

// Where a write through an absolute path lands: `resolve_real_path`'s answer, or, when the last name
// is a dangling link, the real path of the file at the end of its chain (each link read and joined
// to its own folder, up to 40 of them). None when that cannot be said either: a loop, a chain too
// long, a dangling link among the folders.
std::optional<std::string> real_target(const std::string& path);

// The same answer as `resolve_real_path(path)` for a `path` under `root`, whose canonical path the
// caller already holds as `real_root`: only the names below the root are looked at, one system
// call each, where a walk from "/" makes one per name of the whole path. Anything unusual below the
// root (a link, ".", "..", a name that is no folder) takes the whole walk.
std::optional<std::string> resolve_real_path_below(const std::string& root, const std::string& real_root,
                                                   const std::string& path);

}  // namespace morvellan_server::system::fs
