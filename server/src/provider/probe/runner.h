// Short runs of an agent CLI outside any turn: is it there, which version, is the user signed in.
// Every failure (not found, not started, too slow) is none; callers choose their own words.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "types/agent_kind.h"

namespace morvellan_server::provider::probe {

struct CliOutput {
    std::string stdout_text;  // decoded as UTF-8, invalid bytes as U+FFFD
    std::string stderr_text;
    // The exit code was 0, or run_cli_json ended the CLI after a complete JSON document.
    bool success = false;
    bool operator==(const CliOutput&) const = default;
};

inline constexpr std::chrono::milliseconds kRunDeadline{10'000};
// Bytes kept of each stream: the readers need the JSON answer and the first lines of standard
// error, and a CLI that floods either must not grow the application. The rest is read and dropped.
inline constexpr std::size_t kKeptBytes = std::size_t{1} << 20;

// Runs the kind's CLI with the arguments, standard input on /dev/null, for at most 10 s.
std::optional<CliOutput> run_cli(types::AgentKind kind, const std::vector<std::string>& args);

// The same in that folder with that deadline.
std::optional<CliOutput> run_cli_in(types::AgentKind kind, const std::vector<std::string>& args,
                                    const std::filesystem::path& folder, std::chrono::milliseconds deadline);

// The same, but done as soon as standard output holds one complete JSON document (white space
// around it allowed): the CLI is ended then and the output so far counts as success.
std::optional<CliOutput> run_cli_json(types::AgentKind kind, const std::vector<std::string>& args);

}  // namespace morvellan_server::provider::probe
