// The per-run folders under the cache folder in which files handed to an agent CLI live.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace morvellan_server::skills {

// The cache folder of the process's folders joined with "launch" and the name, or none before
// start-up has set the folders. The folder is not created here.
std::optional<std::filesystem::path> launch_dir(std::string_view name);

}  // namespace morvellan_server::skills
