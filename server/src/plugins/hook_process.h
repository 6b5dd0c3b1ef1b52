// One run of a plugin hook's command line, the runner that turn hooks and agent hooks share: the
// user's shell in a working folder, its input given whole, each output stream kept up to a bound,
// and the whole process tree ended when it exits or at its deadline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system/process/command.h"

namespace morvellan_server::plugins {

struct HookProcess {
    std::string_view command;  // one shell command line, passed unchanged
    std::uint64_t timeout_secs = 60;
    std::filesystem::path cwd;
    std::vector<system::process::EnvChange> env;  // on top of what the shell's command carries
    // Standard input's bytes, as a sealed in-memory file: a command that never reads it holds
    // nothing up. None gives the null device (end of input at once).
    std::optional<std::string_view> input;
    std::size_t keep = 0;  // bytes kept of each output stream; the rest is read and dropped
};

enum class HookEnd : std::uint8_t { NoShell, NotStarted, TimedOut, Exited };

struct HookRun {
    HookEnd end = HookEnd::Exited;
    std::string start_error;  // NotStarted: the start's own text
    std::optional<int> code;  // Exited: none when a signal ended it
    std::string out;          // bytes as read, up to the bound
    std::string err;
};

// Blocks until the command has exited or been stopped at its deadline; nothing it started is left
// running, and no thread is started for it.
HookRun run_hook_process(const HookProcess& hook);

}  // namespace morvellan_server::plugins
