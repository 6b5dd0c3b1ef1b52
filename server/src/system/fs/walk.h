// Walking a folder tree for its regular files, with git's and .ignore files' rules applied.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

namespace morvellan_server::system::fs {

// One regular file met by walk_files. The views and the descriptor are valid during the call only.
struct WalkedFile {
    // The folder holding the file, open for openat and fstatat.
    int folder_fd = -1;
    // Files with the same value share one open folder_fd; the number alone may come back for
    // another folder once the walk has closed it.
    std::size_t folder_turn = 0;
    // The file's own name and its path below the start folder ("/"-joined), as the file system
    // gives them: not necessarily UTF-8. A NUL byte follows the name, for calls that take a C string.
    std::string_view name;
    std::string_view path;
};

// Calls `visit` for each regular file under `start` (a link to a folder as the start is followed),
// depth first, each folder in the order the file system lists it; `visit` returns false to stop.
// Rules: .gitignore files (inside a git repository, a ".git" entry in the start folder or above),
// .ignore files, the repository's info/exclude, the global excludes (core.excludesFile, else
// $XDG_CONFIG_HOME/git/ignore, else ~/.config/git/ignore), and the ignore files of the folders
// between the repository's top and the start. Precedence: .ignore files before .gitignore files,
// the deeper folder first, then info/exclude, then the global file; within a file the last
// matching rule decides. Ignored folders are never entered, so nothing under one comes back.
// Hidden entries are walked; entries named ".git" are skipped; links are never followed; what
// cannot be opened or read is skipped without a word. A file or folder met twice (moved during
// the walk, hard-linked, mounted twice) is visited once. At most three descriptors are open at any
// time, whatever the depth, and nothing recurses.
void walk_files(const std::filesystem::path& start, const std::function<bool(const WalkedFile&)>& visit);

}  // namespace morvellan_server::system::fs
