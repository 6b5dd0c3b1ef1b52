// Files the commands make from user content (pasted text and images, imported backgrounds): a new
// name in a folder made on every write, opened exclusively, so nothing there is ever replaced.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "result.h"

namespace morvellan::commands::support {

// The folder with its missing parents; the failure is the system's text alone.
morvellan_server::Status make_folder(const std::filesystem::path& folder);

// "<folder>/<new UUID>.<extension>".
std::filesystem::path new_file_name(const std::filesystem::path& folder, std::string_view extension);

// Creates `path` (O_EXCL: an existing entry, a link included, is an error) and writes every byte.
// A failure is the system's text alone; what was written stays.
morvellan_server::Status write_new_file(const std::filesystem::path& path, std::string_view bytes);

// Creates `path` as write_new_file does, with the content of the open `source` from its offset.
morvellan_server::Status copy_into_new_file(int source, const std::filesystem::path& path);

}  // namespace morvellan::commands::support
