#include "plugins/turn_hooks.h"

#include <mutex>
#include <utility>
#include <variant>

#include "logging/log.h"
#include "plugins/events/events.h"
#include "plugins/hook_process.h"
#include "plugins/loader.h"
#include "utf8/space.h"
#include "utf8/utf8.h"

namespace morvellan_server::plugins::turn_hooks {
namespace {

struct Installed {
    std::mutex lock;
    Runner runner;
};

Installed& installed() {
    static Installed cell;
    return cell;
}

struct TurnHook {
    std::string plugin;
    std::string command;
    std::uint64_t timeout_secs = 0;
};

std::vector<TurnHook> collect(const settings::Settings& settings, types::HookEvent event) {
    std::vector<TurnHook> hooks;
    for (auto& plugin : load_plugins(settings)) {
        if (!plugin.enabled) continue;
        for (auto& hook : plugin.hooks) {
            if (hook.event != event) continue;
            auto* command = std::get_if<events::CommandHandler>(&hook.handler);
            if (command == nullptr) continue;
            hooks.push_back({plugin.name, std::move(command->command), command->timeoutSecs});
        }
    }
    return hooks;
}

std::optional<std::string> failure_of(const HookRun& run, std::uint64_t timeout_secs, std::string_view event) {
    switch (run.end) {
        case HookEnd::NoShell: return std::string("there is no shell to run it in");
        case HookEnd::NotStarted: return "did not start: " + run.start_error;
        case HookEnd::TimedOut: return "ran past " + std::to_string(timeout_secs) + "s and was stopped";
        case HookEnd::Exited: break;
    }
    if (const std::string_view said = utf8::trim_space(run.out);
        !said.empty() && logging::enabled(logging::LogLevel::Info)) {
        // A chatty hook must not rotate the log away: the line holds the head of what it said.
        const std::string_view head = utf8::cut_at_char_boundary(said, kLoggedOutputBytes);
        std::string line = "plugin hook " + std::string(event) + ": " + utf8::lossy(head);
        if (head.size() < said.size())
            line += " (" + std::to_string(said.size() - head.size()) + " more bytes left out)";
        logging::info(kLogTarget, line);
    }
    if (run.code == 0) return std::nullopt;
    const std::string err = utf8::lossy(run.err);
    const std::string_view trimmed = utf8::trim_space(err);
    if (trimmed.empty()) return std::string("exited with an error");
    return std::string(trimmed);
}

}  // namespace

std::optional<std::string> run_hook_command(std::string_view command, std::uint64_t timeout_secs,
                                            const TurnHookRequest& request) {
    const HookRun run = run_hook_process({
        .command = command,
        .timeout_secs = timeout_secs,
        .cwd = request.cwd,
        .env = {{"MORVELLAN_EVENT", request.event},
                {"MORVELLAN_THREAD", request.thread},
                {"MORVELLAN_CWD", request.cwd.string()},
                {"MORVELLAN_AGENT", request.agent},
                {"MORVELLAN_STATUS", request.status}},
        .keep = kKeptOutputBytes,
    });
    return failure_of(run, timeout_secs, request.event);
}

std::vector<std::string> run_turn_hooks(const settings::Settings& settings, const TurnHookRequest& request) {
    Runner runner;
    {
        std::lock_guard lock(installed().lock);
        runner = installed().runner;
    }
    if (runner) return runner(settings, request);

    std::vector<std::string> failures;
    const auto event = events::event_of_key(request.event);
    if (!event) return failures;
    for (const auto& hook : collect(settings, *event))
        if (auto failure = run_hook_command(hook.command, hook.timeout_secs, request))
            failures.push_back(hook.plugin + ": " + *failure);
    return failures;
}

void install(Runner runner) {
    std::lock_guard lock(installed().lock);
    installed().runner = std::move(runner);
}

}  // namespace morvellan_server::plugins::turn_hooks
