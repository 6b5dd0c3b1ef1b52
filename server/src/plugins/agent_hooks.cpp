#include "plugins/agent_hooks.h"

#include <string_view>
#include <utility>
#include <variant>

#include "json/lenient.h"
#include "json/value.h"
#include "logging/log.h"
#include "plugins/builtin/bounded_waits.h"
#include "plugins/hook_process.h"
#include "plugins/loader.h"
#include "utf8/space.h"
#include "utf8/utf8.h"

namespace morvellan_server::plugins::agent_hooks {
namespace {

std::optional<std::string> refusal(const json::Value* reason) {
    if (reason != nullptr && reason->is_string() && !reason->get_ref<const std::string&>().empty())
        return reason->get<std::string>();
    return std::string(kDefaultRefusal);
}

std::optional<std::string> decide_on_answer(const std::string& out) {
    // Decoded, not dropped: a deny whose reason holds a stray byte must still refuse.
    const std::string text = utf8::lossy(out);
    const std::string_view trimmed = utf8::trim_space(text);
    if (trimmed.empty()) return std::nullopt;
    auto answer = json::parse(trimmed);
    if (!answer) return std::nullopt;
    const json::Value& top = answer.value();
    const json::Value& specific = json::lenient::member_or_null(top, "hookSpecificOutput");
    const std::string* decision = json::lenient::text(specific, "permissionDecision");
    if (decision != nullptr && *decision == "deny")
        return refusal(json::lenient::member(specific, "permissionDecisionReason"));
    const std::string* block = json::lenient::text(top, "decision");
    if (block != nullptr && *block == "block") return refusal(json::lenient::member(top, "reason"));
    return std::nullopt;
}

}  // namespace

std::optional<types::AgentHook> runnable_agent_hook(const events::PluginHook& hook) {
    using types::HookEvent;
    switch (hook.event) {
        case HookEvent::UserPromptSubmit:
        case HookEvent::Stop:
        case HookEvent::Interrupt:
        case HookEvent::SessionEnd: return std::nullopt;
        default: break;
    }
    if (const auto* command = std::get_if<events::CommandHandler>(&hook.handler)) {
        return types::AgentHook{.event = hook.event,
                                .matcher = hook.matcher,
                                .action = types::CommandAction{command->command},
                                .timeoutSecs = command->timeoutSecs};
    }
    const auto* builtin = std::get_if<events::BuiltinHandler>(&hook.handler);
    if (builtin == nullptr) return std::nullopt;
    if (builtin->name != events::kBoundedWaitsName) {
        MV_LOG_WARN(kLogTarget,
                    "plugin hook " + std::string(types::text(hook.event)) + ": no built-in hook " + builtin->name);
        return std::nullopt;
    }
    return types::AgentHook{.event = hook.event,
                            .matcher = hook.matcher,
                            .action = types::BuiltinAction{types::BuiltinHook::BoundedWaits},
                            .timeoutSecs = builtin->timeoutSecs};
}

std::vector<types::AgentHook> launch_agent_hooks(const settings::Settings& settings) {
    std::vector<types::AgentHook> hooks;
    for (const Plugin& plugin : load_plugins(settings)) {
        if (!plugin.enabled) continue;
        for (const events::PluginHook& hook : plugin.hooks)
            if (auto runnable = runnable_agent_hook(hook)) hooks.push_back(std::move(*runnable));
    }
    return hooks;
}

std::optional<std::string> run_agent_hook(const types::AgentHook& hook, const json::Value& payload,
                                          const std::filesystem::path& working_folder) {
    const auto* action = std::get_if<types::CommandAction>(&hook.action);
    if (action == nullptr) return builtin::bounded_waits::bounded_waits_hook(payload);
    const std::string event(types::text(hook.event));
    const std::string input = json::write_text(payload);
    const HookRun run = run_hook_process({.command = action->command,
                                          .timeout_secs = hook.timeoutSecs,
                                          .cwd = working_folder,
                                          .input = input,
                                          .keep = kKeptOutputBytes});
    switch (run.end) {
        case HookEnd::NoShell: return std::nullopt;
        case HookEnd::NotStarted:
            MV_LOG_WARN(kLogTarget, "plugin hook " + event + " did not start: " + run.start_error);
            return std::nullopt;
        case HookEnd::TimedOut:
            MV_LOG_WARN(kLogTarget,
                        "plugin hook " + event + " ran past " + std::to_string(hook.timeoutSecs) + "s and was stopped");
            return std::nullopt;
        case HookEnd::Exited: break;
    }
    if (run.code == 2) {
        const std::string err = utf8::lossy(run.err);
        const std::string_view reason = utf8::trim_space(err);
        return std::string(reason.empty() ? kDefaultRefusal : reason);
    }
    if (run.code == 0) return decide_on_answer(run.out);
    MV_LOG_WARN(kLogTarget, "plugin hook " + event + " failed: " + std::string(utf8::trim_space(utf8::lossy(run.err))));
    return std::nullopt;
}

}  // namespace morvellan_server::plugins::agent_hooks
