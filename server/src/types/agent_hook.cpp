#include "types/agent_hook.h"

#include "json/record.h"

namespace morvellan_server::types {

MV_JSON_ENUM(HookEvent) {
    static const auto d = json::enumeration<HookEvent>({
        {"userPromptSubmit", HookEvent::UserPromptSubmit},
        {"sessionStart", HookEvent::SessionStart},
        {"preToolUse", HookEvent::PreToolUse},
        {"permissionRequest", HookEvent::PermissionRequest},
        {"postToolUse", HookEvent::PostToolUse},
        {"preCompact", HookEvent::PreCompact},
        {"postCompact", HookEvent::PostCompact},
        {"subagentStart", HookEvent::SubagentStart},
        {"subagentStop", HookEvent::SubagentStop},
        {"stop", HookEvent::Stop},
        {"interrupt", HookEvent::Interrupt},
        {"sessionEnd", HookEvent::SessionEnd},
    });
    return d;
}

std::string_view text(HookEvent event) { return json::text_of(event); }

MV_JSON_ENUM(BuiltinHook) {
    static const auto d = json::enumeration<BuiltinHook>({{"boundedWaits", BuiltinHook::BoundedWaits}});
    return d;
}

MV_JSON_UNION(HookAction) {
    static const auto d = json::tagged_union<HookAction>(
        "HookAction", "type",
        {
            json::alternative<CommandAction>("command", "Command",
                                             {
                                                 json::required<&CommandAction::command>("command"),
                                             }),
            json::alternative<BuiltinAction>("builtin", "Builtin",
                                             {
                                                 json::required<&BuiltinAction::hook>("hook"),
                                             }),
        });
    return d;
}

MV_JSON_RECORD(AgentHook) {
    static const auto d =
        json::record<AgentHook>("AgentHook", {
                                                 json::required<&AgentHook::event>("event"),
                                                 json::optional<&AgentHook::matcher>("matcher"),
                                                 json::required<&AgentHook::action>("action"),
                                                 json::required<&AgentHook::timeoutSecs>("timeoutSecs"),
                                             });
    return d;
}

}  // namespace morvellan_server::types
