// Each launch writes its logs into a folder of its own under the logs folder, named by the local
// time it was made ("20250102T030405"); the newest ten are kept.
#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "result.h"

namespace morvellan_server::logging::files {

inline constexpr std::size_t kLaunchFoldersKept = 10;

// Exactly eight ASCII digits, "T", six ASCII digits.
bool is_launch_folder_name(std::string_view name);

// This launch's folder: made by the first call (pruning older ones), the same path for every
// later call whatever folder it passes.
std::filesystem::path open_session(const std::filesystem::path& logs_folder);

// The launch folder when one was opened in this process.
std::optional<std::filesystem::path> session_folder();

// Makes the folder for the local time `now` under `logs_folder`, prunes the launch folders to the
// newest ten and removes the top-level logs of older versions. Every file-system error is ignored.
std::filesystem::path make_launch_folder(const std::filesystem::path& logs_folder, std::time_t now);

// The launch folders (real directories, not links) under `logs_folder`, oldest first.
std::vector<std::filesystem::path> list_launch_folders(const std::filesystem::path& logs_folder);

// $XDG_DATA_HOME/morvellan/logs, else ~/.local/share/morvellan/logs.
Result<std::filesystem::path> default_logs_folder();

}  // namespace morvellan_server::logging::files
