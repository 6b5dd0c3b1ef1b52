// Finding a project's check command from what lies at the root of its folder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace morvellan_server::checks::ops {

inline constexpr std::string_view kLogTarget = "morvellan_server::checks::ops";

inline constexpr std::string_view kNoCheckCommand =
    "No check command in this project. Looked for package.json scripts (check, then test), Cargo.toml, "
    "pyproject.toml, go.mod, a Makefile's check or test target, and mix.exs.";

// package.json and the Makefile are read only when they are regular files of at most this size:
// a FIFO would block the check thread and a link to a device would fill memory.
inline constexpr std::size_t kMaxReadBytes = 8u << 20;

// The command line of the first layout rule that applies at the root (a Node package, Cargo,
// Python, Go, a Makefile target, Mix), or none. Never fails: a file that cannot be read or parsed
// only means its rule does not apply. Programs are looked up on the command PATH; the command
// always names the bare program.
std::optional<std::string> detect_check_command(const std::filesystem::path& root);

// Whether a line of a Makefile names the target: the text before its first colon, trimmed, is the
// target, and the colon ends the line or is not followed by "=".
bool makefile_line_names(std::string_view line, std::string_view target);

}  // namespace morvellan_server::checks::ops
