// The model's search tools: list one folder, find files by glob pattern (newest first), and search
// file contents line by line with an RE2 regular expression.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace morvellan_server::harness::tools::search {

inline constexpr std::string_view kLogTarget = "morvellan_server::harness::tools::search";

// Every path is resolved (absolute) by the caller; `root` is the project root that printed paths
// are shown relative to. Each call keeps no state and may run on several threads at once.

// The folder's entries (a folder with "/", a link without), in byte order, the first 500, with
// the count when there are more. Fails with "{path}: {system error}".
Result<std::string> list_dir(const std::filesystem::path& path, const std::filesystem::path& root);

// The regular files under `path` that the pattern matches (by their path below `path`, or by
// their name when the pattern holds no "/"), newest first, the first 200, with the count when
// there are more; "No files found" for none. Fails with the pattern's fault.
Result<std::string> glob(std::string_view pattern, const std::filesystem::path& path,
                         const std::filesystem::path& root);

// "{path}:{line}: {text}" for each line the expression matches, in walk order, 200 at most and a
// note at the 201st; "No matches" for none. `path` is a folder to walk or one file (links
// followed; anything else than a regular file is refused), `filter` a glob on the files' paths.
// Fails with RE2's or the glob's fault text.
Result<std::string> grep(std::string_view pattern, const std::filesystem::path& path,
                         const std::optional<std::string>& filter, bool case_insensitive,
                         const std::filesystem::path& root);

}  // namespace morvellan_server::harness::tools::search
