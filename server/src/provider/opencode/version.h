// The major version of the installed OpenCode CLI, which chooses between its run form (1 and
// below) and the bridge form (2 and above). Consulted for every OpenCode launch and output line,
// so it is cached per executable.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace morvellan_server::provider::turn {
struct LaunchInput;
}

namespace morvellan_server::provider::opencode {

// The found executable's major version; 1 when none can be read. An unchanged executable (same
// path, modification time, status-change time and inode) is probed once; callers that arrive while
// a probe runs wait for it. A failed probe, and a missing executable, are cached alike.
std::uint32_t cli_version();

// The major version a launch was made with: the one it read, else the CLI's now.
std::uint32_t launch_major(const turn::LaunchInput& input);

// The first word of `--version` output that reads as a major version: leading "v"s dropped, the
// part before the first "." a decimal number (one leading "+" allowed) of at most 32 bits; else 1.
std::uint32_t major_version(std::string_view text);

// Tests: a fixed answer without any probe (none: probe again), a cache emptied, and a longer limit
// for `opencode --version` and `opencode models` on a loaded machine.
void set_cli_version(std::optional<std::uint32_t> major);
void forget_cli_version();
void set_probe_deadline(std::chrono::milliseconds deadline);
std::chrono::milliseconds probe_deadline();
// How many version probes ran in this process (also those that could start nothing).
std::uint64_t version_probes();

}  // namespace morvellan_server::provider::opencode
