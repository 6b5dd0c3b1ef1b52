// Captured runs of a CLI for the information screens: its diagnostic commands and its version.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "provider/cli_info/records.h"
#include "result.h"

namespace morvellan_server::provider::cli_info {

inline constexpr std::chrono::milliseconds kCapturedLimit{60'000};
inline constexpr std::size_t kStreamKeep = 8 * 1024 * 1024;
inline constexpr std::size_t kShownBytes = 60'000;

// Runs the program with the arguments, standard input on /dev/null, and gives its standard
// output, or its standard error when the output is only white space. Errors:
// "Could not run <path>: <cause>", "<path> <args> failed" (non-zero exit with nothing to show),
// "<path> <args> took too long" (its tree is ended at the limit). Each stream keeps its first
// 8 MiB, read to its end all the same.
Result<std::string> run_captured(const std::filesystem::path& program, const std::vector<std::string>& args);
Result<std::string> run_captured(const std::filesystem::path& program, const std::vector<std::string>& args,
                                 std::chrono::milliseconds limit);

// The diagnostic command's text cut to 60,000 bytes at a character boundary, with "\n…" after a cut.
Result<std::string> run_cli_command(const std::filesystem::path& program, CliCommand command);

// The text cut as run_cli_command cuts it.
std::string cut_for_display(std::string text);

}  // namespace morvellan_server::provider::cli_info
