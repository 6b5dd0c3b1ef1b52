// Git for the turn snapshots: an optional index file of their own and input fed on standard input.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"
#include "workspace/git.h"

namespace morvellan_server::orchestration::changes::checkpoint {

// Git with `args` in `folder`, pathspecs literal, `GIT_INDEX_FILE` set to `index_file` when given;
// `input` is fed while both outputs are read. Errors: "Failed to run git: <cause>", the write's own
// text, "git <args>: <standard error trimmed>".
Result<workspace::git::GitOutput> run_git(const std::filesystem::path& folder,
                                          const std::optional<std::filesystem::path>& index_file,
                                          const std::vector<std::string>& args,
                                          std::optional<std::string_view> input = std::nullopt);

// Standard output as text, trimmed at both ends; no index file and no input.
Result<std::string> git_output(const std::filesystem::path& folder, const std::vector<std::string>& args);

}  // namespace morvellan_server::orchestration::changes::checkpoint
