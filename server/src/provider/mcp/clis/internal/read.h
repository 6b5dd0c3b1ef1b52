// How the readers take one CLI file: a regular file of bounded size holding UTF-8 text.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace morvellan_server::provider::mcp::clis {

// Claude Code's user file also holds every project's history, so the bound is generous.
inline constexpr std::size_t kCliFileMaxBytes = 64 * 1024 * 1024;

// The file's text; none for an empty or relative path, a file that is not regular (a FIFO is
// never waited on), larger than the bound, or not UTF-8.
std::optional<std::string> read_cli_file(const std::filesystem::path& path);

}  // namespace morvellan_server::provider::mcp::clis
