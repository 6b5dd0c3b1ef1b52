// Reading a whole text file into memory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace morvellan_server::system::fs {

// read_whole_file's bytes, and none unless they are UTF-8 text.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path);

}  // namespace morvellan_server::system::fs
