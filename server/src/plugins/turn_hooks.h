// The plugins' command hooks of one turn event (a prompt submitted, a turn stopped or
// interrupted, a session ended): the turn code calls them directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings.h"

namespace morvellan_server::plugins::turn_hooks {

inline constexpr std::string_view kLogTarget = "morvellan_server::plugins::turn_hooks";

// The bytes kept of each output stream of a turn hook; what comes after is read and dropped.
inline constexpr std::size_t kKeptOutputBytes = std::size_t{16} << 20;
// The bytes of a hook's output that its log line holds; it says how many more were left out.
inline constexpr std::size_t kLoggedOutputBytes = 4096;

struct TurnHookRequest {
    std::string thread;
    std::filesystem::path cwd;
    std::string agent;   // the agent kind's JSON name
    std::string status;  // the reply status's JSON name, empty when there is none
    std::string event;   // the hook event's name
};

using Runner = std::function<std::vector<std::string>(const settings::Settings&, const TurnHookRequest&)>;

// Runs the command hooks the enabled plugins declare for the event, one after another in the
// plugins' order, and gives "<plugin name>: <failure>" for each that failed. The matcher is not
// consulted; every other handler is skipped.
std::vector<std::string> run_turn_hooks(const settings::Settings& settings, const TurnHookRequest& request);

// Runs one command line in the request's working folder with the MORVELLAN_EVENT, _THREAD, _CWD,
// _AGENT and _STATUS variables and an empty input, up to its time-out; its failure text, none when
// it exited with 0. Its trimmed output is logged at information level, up to kLoggedOutputBytes. Bytes that are not
// UTF-8 read as U+FFFD.
std::optional<std::string> run_hook_command(std::string_view command, std::uint64_t timeout_secs,
                                            const TurnHookRequest& request);

// Puts `runner` in the place of the plugins' hooks for the whole process (tests watch the calls
// so); an empty runner puts the plugins' own back.
void install(Runner runner);

}  // namespace morvellan_server::plugins::turn_hooks
