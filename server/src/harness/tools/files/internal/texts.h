// The failure texts the file tools share.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace morvellan_server::harness::tools::files::internal {

// "{path}: {system error}".
std::string os_failure(const std::filesystem::path& path, int error_number);
// "{path}: {message}".
std::string path_failure(const std::filesystem::path& path, std::string_view message);
// "{path} is not a regular file".
std::string not_regular(const std::filesystem::path& path);
// The path as the texts show it: bytes that are not UTF-8 as U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace morvellan_server::harness::tools::files::internal
