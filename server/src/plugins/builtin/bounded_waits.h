// The built-in hook that refuses shell waits with no time limit: a while or until loop that sleeps
// outside any timeout, and a waiting loop that greps cargo's coloured status words. Also the
// `--hook` helper mode through which the agent CLIs run it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/value_fwd.h"
#include "plugins/builtin/shell.h"

namespace morvellan_server::plugins::builtin::bounded_waits {

inline constexpr std::string_view kCargoAdvice =
    "This wait greps cargo status words. Cargo colours them (Running\\e[0m), so the pattern never matches and the "
    "wait hangs. Wait on the process instead (pgrep -x NAME, then readlink /proc/PID/exe) or on the port (ss -ltn), "
    "and start the build with CARGO_TERM_COLOR=never.";
inline constexpr std::string_view kTimeLimitAdvice =
    "This wait/poll loop has no time limit. Wrap it in timeout N (for example timeout 300 sh -c ...) and make it "
    "also end on failure.";

// A text nested this deep (substitutions, `sh -c`, `eval`) is not looked at.
inline constexpr std::size_t kDepthLimit = 9;

// The work one check may do, in tokens walked and characters read; past it the command passes, so
// that a line of many unfinished loops, whose examination costs the square of its length, is still
// answered at once.
inline constexpr std::uint64_t kStepBound = 10'000'000;

// What a command runs once its wrappers (env, nice, timeout, ...) and assignments are skipped.
struct WrappedProgram {
    std::optional<std::string> name;  // after the last "/"; none when the words run out
    std::size_t index = 0;            // of the program's word; the word count when none
    bool bounded = false;             // a timeout or gtimeout was skipped, or it came in so
    bool operator==(const WrappedProgram&) const = default;
};

WrappedProgram skip_wrappers(std::span<const shell::ShellWord* const> words, bool bounded);

// One of the two advice texts, or none when the command passes. `bounded`: the text runs under a
// timeout; `depth`: how deeply it is nested.
std::optional<std::string_view> check_command(std::string_view text, bool bounded, std::size_t depth);

// The payload's shell command checked at depth 0; none without a command.
std::optional<std::string> bounded_waits_hook(const json::Value& payload);

// "--hook <name> <kind>": reads the payload on standard input and writes the agent's answer for the
// "boundedWaits" hook, nothing for another name or an unknown kind. Always 0.
int run_hook_mode(int argc, char** argv);

}  // namespace morvellan_server::plugins::builtin::bounded_waits
