// Agent hooks as the turn start hands them to an agent's launch, and as the API bridge request
// carries them: when a hook runs, which calls it applies to, what it runs and for how long.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/declare.h"

namespace morvellan_server::types {

enum class HookEvent : std::uint8_t {
    UserPromptSubmit,
    SessionStart,
    PreToolUse,
    PermissionRequest,
    PostToolUse,
    PreCompact,
    PostCompact,
    SubagentStart,
    SubagentStop,
    Stop,
    Interrupt,
    SessionEnd,
};
MV_JSON_ENUM(HookEvent);

// "preToolUse", "sessionEnd", ...
std::string_view text(HookEvent event);

// The built-in hook that refuses waits with no time limit.
enum class BuiltinHook : std::uint8_t { BoundedWaits };
MV_JSON_ENUM(BuiltinHook);

// Runs a command line.
struct CommandAction {
    std::string command;
    bool operator==(const CommandAction&) const = default;
};
// Runs a built-in hook.
struct BuiltinAction {
    BuiltinHook hook = BuiltinHook::BoundedWaits;
    bool operator==(const BuiltinAction&) const = default;
};
// Tagged by `type`: "command" or "builtin".
using HookAction = std::variant<CommandAction, BuiltinAction>;
MV_JSON_UNION(HookAction);

struct AgentHook {
    HookEvent event = HookEvent::UserPromptSubmit;
    // Which calls the hook applies to, as the hook runner reads it; none for all.
    std::optional<std::string> matcher;
    HookAction action;
    std::uint64_t timeoutSecs = 0;
    bool operator==(const AgentHook&) const = default;
};
MV_JSON_RECORD(AgentHook);

}  // namespace morvellan_server::types
