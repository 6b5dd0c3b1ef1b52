// The per-run folders under the cache folder in which files handed to an agent CLI live.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace morvellan_server::skills {

// Start-up sets the application's cache folder once it knows it; before that there is none.
void set_cache_folder(std::optional<std::filesystem::path> folder);

// The cache folder joined with "launch" and the name, or none before the cache folder is set.
// The folder is not created here.
std::optional<std::filesystem::path> launch_dir(std::string_view name);

}  // namespace morvellan_server::skills
