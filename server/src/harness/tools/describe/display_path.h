// How a tool shows a path: below the project root when it lies there, else whole.
#pragma once

#include <filesystem>
#include <string>

namespace morvellan_server::harness::tools::describe {

// Whether the root's components are a leading run of the path's. Both are absolute and folded
// (system::fs::expand_home); the test is lexical and exact: a sibling "/p2" of the root "/p" is
// outside, and a backslash is part of a name.
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& root);

// The path's text after the root's components and the separators after them (empty for the root
// itself) when it lies under the root, else the whole path. Bytes that are not UTF-8 show as
// U+FFFD. Lexical: it never looks at the disk.
std::string display_path(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace morvellan_server::harness::tools::describe
