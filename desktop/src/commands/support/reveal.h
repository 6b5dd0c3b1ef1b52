// Showing a file selected in the user's file manager.
#pragma once

#include <filesystem>
#include <string>

#include "result.h"

namespace morvellan::commands::support {

// "file://" and the absolute path, every byte outside the unreserved set and "/" percent-encoded,
// so a comma, a quote or a space in a name cannot split or end the D-Bus argument.
std::string file_uri(const std::filesystem::path& absolute);

// Asks the session's file manager (org.freedesktop.FileManager1 ShowItems) to show the path
// selected; when none answers, opens the folder holding it with xdg-open. The error names what
// failed last.
morvellan_server::Status reveal_path(const std::filesystem::path& path);

}  // namespace morvellan::commands::support
