// A project's files as the interface reads them: one file's text, and which paths are gone.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace morvellan::commands::support {

// Larger texts are refused; one byte more than this is read to tell.
inline constexpr std::size_t kLargestText = 2u * 1024 * 1024;

// The text of a file inside the project, invalid UTF-8 replaced. `path` is resolved inside the
// project's real folder (links followed) and opened once without blocking; the open descriptor is
// what is checked and read, so a FIFO answers at once and a swap after the check reads nothing
// else. Errors: the resolver's texts, "{path} is not a file", "File is larger than 2 MB", "Binary
// file" (a NUL byte anywhere), the system's text.
morvellan_server::Result<std::string> read_text_file(const std::filesystem::path& project, std::string_view path);

// The paths, as given and in order, whose entry (a final link itself, not its target) cannot be
// looked up in the project's folder as stored. Absolute paths stand alone.
std::vector<std::string> missing_paths(const std::filesystem::path& project, const std::vector<std::string>& paths);

}  // namespace morvellan::commands::support
