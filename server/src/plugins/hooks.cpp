#include "plugins/hooks.h"

#include <string>
#include <string_view>
#include <utility>

#include "json/lenient.h"
#include "json/value.h"
#include "provider/turn/dispatch.h"
#include "utf8/space.h"

namespace morvellan_server::plugins {
namespace {

constexpr std::string_view kBoundedWaitsMatcher = "Bash|bash|run_command|execute_command|shell";

bool is_bounded_waits(const events::HookHandler& handler) {
    const auto* builtin = std::get_if<events::BuiltinHandler>(&handler);
    return builtin != nullptr && builtin->name == events::kBoundedWaitsName;
}

// The events an agent runs inside its own session, from its start to a subagent's stop.
bool is_session_event(types::HookEvent event) {
    return event >= types::HookEvent::SessionStart && event <= types::HookEvent::SubagentStop;
}

std::optional<std::string> group_matcher(const json::Value& group) {
    const std::string* given = json::lenient::text(group, "matcher");
    if (given == nullptr) return std::nullopt;
    const std::string_view trimmed = utf8::trim_space(*given);
    if (trimmed.empty() || trimmed == "*") return std::nullopt;
    return std::string(trimmed);
}

}  // namespace

std::vector<types::AgentKind> hook_runs_on(types::HookEvent event) {
    std::vector<types::AgentKind> kinds;
    for (std::size_t i = 0; i < provider::turn::kKindCount; ++i) {
        const auto kind = static_cast<types::AgentKind>(i);
        const auto traits = provider::turn::traits(kind);
        if (traits == nullptr) continue;
        for (types::HookEvent runs : traits->hook_events) {
            if (runs != event) continue;
            kinds.push_back(kind);
            break;
        }
    }
    return kinds;
}

std::vector<events::PluginHook> hook_group_entries(const json::Value& group, types::HookEvent event) {
    std::vector<events::PluginHook> hooks;
    if (!group.is_object()) return hooks;
    const std::optional<std::string> matcher = group_matcher(group);
    const json::Value* entries = json::lenient::member(group, "hooks");
    if (entries == nullptr || !entries->is_array()) return hooks;
    for (const json::Value& entry : *entries) {
        auto handler = events::parse_hook_entry(entry);
        if (!handler) continue;
        events::PluginHook hook{.event = event, .matcher = matcher, .handler = std::move(*handler)};
        const bool bounded_waits = is_bounded_waits(hook.handler);
        if (!hook.matcher && bounded_waits) hook.matcher = std::string(kBoundedWaitsMatcher);
        if (std::holds_alternative<events::CommandHandler>(hook.handler) || (bounded_waits && is_session_event(event)))
            hook.runBy = hook_runs_on(event);
        hooks.push_back(std::move(hook));
    }
    return hooks;
}

std::vector<events::PluginHook> hooks_from_json(const json::Value& hooks) {
    std::vector<events::PluginHook> all;
    if (!hooks.is_object()) return all;
    // The value's members are in byte order of their keys, a repeated key keeping its last value.
    for (const auto& [key, groups] : hooks.items()) {
        const auto event = events::event_of_key(key);
        if (!event || !groups.is_array()) continue;
        for (const json::Value& group : groups)
            for (auto& hook : hook_group_entries(group, *event)) all.push_back(std::move(hook));
    }
    return all;
}

}  // namespace morvellan_server::plugins
