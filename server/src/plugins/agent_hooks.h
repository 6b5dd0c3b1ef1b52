// Running one plugin hook of a tool call inside the built-in agent: the payload on the command's
// standard input, its answer read from its exit status and output.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/value_fwd.h"
#include "types/agent_hook.h"

namespace morvellan_server::plugins::agent_hooks {

inline constexpr std::string_view kLogTarget = "morvellan_server::plugins::agent_hooks";

// The refusal a hook gives without words of its own.
inline constexpr std::string_view kDefaultRefusal = "A plugin hook refused this call";

// The bytes kept of each output stream; what comes after is read and dropped.
inline constexpr std::size_t kKeptOutputBytes = 1 << 20;

// Runs the hook in the user's shell in the working folder, the payload as compact JSON on its
// standard input, and ends its whole process tree when it exits or at `timeoutSecs`. A refusal
// text: exit status 2 gives its trimmed error output (bytes not UTF-8 shown as U+FFFD) or the
// default refusal; status 0 with a JSON answer refuses when `hookSpecificOutput.permissionDecision`
// is "deny" (its `permissionDecisionReason`) or `decision` is "block" (its `reason`). Nothing for
// a hook that allows, cannot start, fails with another status or runs past its time (logged).
// Blocks until the hook has ended; no process or thread of it is left behind.
std::optional<std::string> run_agent_hook(const types::AgentHook& hook, const json::Value& payload,
                                          const std::filesystem::path& working_folder);

}  // namespace morvellan_server::plugins::agent_hooks
