// Showing a file selected in the user's file manager.
#pragma once

#include <filesystem>
#include <string>

#include "result.h"

namespace morvellan::commands::support {

// "file://" and the absolute path, every byte outside the unreserved set and "/" percent-encoded,
// so a comma, a quote or a space in a name cannot split or end the D-Bus argument.
std::string file_uri(const std::filesystem::path& absolute);

// How long the file manager has to answer ShowItems before the folder is opened instead.
inline constexpr int kShowItemsWaitMs = 5000;

// Asks the session's file manager (org.freedesktop.FileManager1 ShowItems, with `startup_id` for
// the focus) to show the path selected; when none answers within kShowItemsWaitMs, opens the
// folder holding it with xdg-open. The error names what failed last.
morvellan_server::Status reveal_path(const std::filesystem::path& path, const std::string& startup_id = "");

}  // namespace morvellan::commands::support
