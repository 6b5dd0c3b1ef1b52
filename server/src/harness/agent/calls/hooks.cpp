#include "harness/agent/calls/hooks.h"

#include <re2/re2.h>

#include "harness/agent/turn/agent_turn.h"
#include "json/value.h"
#include "logging/log.h"
#include "plugins/agent_hooks.h"
#include "plugins/events/events.h"

namespace morvellan_server::harness::agent::calls {

bool hook_applies(const types::AgentHook& hook, std::string_view tool) {
    if (!hook.matcher) return true;
    RE2::Options options;
    options.set_log_errors(false);
    const RE2 expression("^(?:" + *hook.matcher + ")$", options);
    if (!expression.ok()) {
        MV_LOG_WARN(kLogTarget, "plugin hook " + std::string(types::text(hook.event)) + ": the matcher " +
                                    *hook.matcher + " is not a regular expression: " + expression.error());
        return false;
    }
    return RE2::FullMatch(re2::StringPiece(tool.data(), tool.size()), expression);
}

std::optional<std::string> run_tool_hooks(const turn::AgentTurn& turn, types::HookEvent event, std::string_view name,
                                          const json::Value& arguments, const std::optional<std::string_view>& output) {
    json::Value payload;  // built once, and only when a hook runs
    for (const types::AgentHook& hook : turn.request.hooks) {
        if (hook.event != event || !hook_applies(hook, name)) continue;
        if (payload.is_null()) {
            payload = json::Value{{"session_id", turn.session_id},
                                  {"cwd", turn.request.root},
                                  {"tool_name", std::string(name)},
                                  {"tool_input", arguments}};
            if (event == types::HookEvent::PostToolUse) payload["tool_response"] = std::string(output.value_or(""));
        }
        payload["hook_event_name"] = plugins::events::cli_event_name(event);
        if (auto refusal = plugins::agent_hooks::run_agent_hook(hook, payload, turn.request.root)) return refusal;
    }
    return std::nullopt;
}

}  // namespace morvellan_server::harness::agent::calls
