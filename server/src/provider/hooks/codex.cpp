#include "provider/hooks/codex.h"

#include <csignal>
#include <functional>
#include <thread>
#include <utility>

#include "build_info.h"
#include "json/value.h"
#include "logging/log.h"
#include "logging/thread.h"
#include "plugins/events/events.h"
#include "provider/hooks/commands.h"
#include "provider/mcp/relay/relay_info.h"
#include "provider/mcp/reply_reader.h"
#include "provider/probe/locator.h"
#include "system/channel/channel.h"
#include "system/process/process.h"
#include "system/scope/cgroup.h"

namespace morvellan_server::provider::hooks {
namespace {

using types::AgentKind;

constexpr std::string_view kPermissionMatcher = "^(Bash|apply_patch|mcp__.*)$";
constexpr std::int64_t kListId = 2;

// Event names in the order they were first added, each with its group texts.
using Overrides = std::vector<std::pair<std::string, std::vector<std::string>>>;

void add_group(Overrides& overrides, const std::string& event, std::string group) {
    for (auto& [name, groups] : overrides) {
        if (name == event) {
            groups.push_back(std::move(group));
            return;
        }
    }
    overrides.push_back({event, {std::move(group)}});
}

std::string group_text(std::string_view matcher_member, std::uint64_t timeout, const std::string& command) {
    return "{" + std::string(matcher_member) + "hooks=[{type=\"command\",timeout=" + std::to_string(timeout) +
           ",command=" + toml_string(command) + "}]}";
}

std::string request_lines(const std::string& project_root) {
    json::Value init = {
        {"id", 1},
        {"method", "initialize"},
        {"params",
         {{"clientInfo", {{"name", "morvellan"}, {"title", "Morvellan"}, {"version", std::string(kAppVersion)}}}}}};
    json::Value initialized = {{"method", "initialized"}};
    json::Value list = {
        {"id", kListId}, {"method", "hooks/list"}, {"params", {{"cwds", json::Value::array({project_root})}}}};
    return json::write_text(init) + "\n" + json::write_text(initialized) + "\n" + json::write_text(list) + "\n";
}

std::optional<std::vector<HookStateEntry>> entries_of(const json::Value& message) {
    if (!message.is_object()) return std::nullopt;
    auto result = message.find("result");
    if (result == message.end() || !result->is_object()) return std::nullopt;
    auto data = result->find("data");
    if (data == result->end() || !data->is_array()) return std::nullopt;
    std::vector<HookStateEntry> entries;
    for (const auto& element : *data) {
        if (!element.is_object()) continue;
        auto hooks = element.find("hooks");
        if (hooks == element.end() || !hooks->is_array()) continue;
        for (const auto& hook : *hooks) {
            if (!hook.is_object()) continue;
            auto source = hook.find("source");
            auto key = hook.find("key");
            auto hash = hook.find("currentHash");
            if (source == hook.end() || !source->is_string() || *source != "sessionFlags") continue;
            if (key == hook.end() || !key->is_string() || hash == hook.end() || !hash->is_string()) continue;
            entries.push_back({key->get<std::string>(), hash->get<std::string>()});
        }
    }
    return entries;
}

}  // namespace

HookStateCache HOOK_STATE_CACHE;

std::optional<std::string> HookStateCache::find(const std::vector<std::string>& overrides) const {
    std::lock_guard lock(mutex_);
    auto found = states_.find(overrides);
    if (found == states_.end()) return std::nullopt;
    return found->second;
}

void HookStateCache::store(const std::vector<std::string>& overrides, std::string state) {
    if (state.empty()) return;
    std::lock_guard lock(mutex_);
    states_.insert_or_assign(overrides, std::move(state));
}

std::vector<std::string> codex_hook_overrides(const std::vector<types::AgentHook>& hooks) {
    Overrides overrides;
    auto permission =
        mcp::relay::relay_info() ? self_command(AgentKind::Codex, {"--permission-hook", "codex"}) : std::nullopt;
    if (permission) {
        add_group(overrides, "PreToolUse",
                  group_text("matcher=" + toml_string(kPermissionMatcher) + ",", 86400, *permission));
    } else {
        logging::warn(
            kLogTarget,
            "Morvellan's permission relay is not running, so Codex runs without Morvellan's permission rules");
    }
    for (const auto& hook : hooks) {
        if (!cli_receives(hook.event, AgentKind::Codex)) continue;
        auto command = plugin_hook_command(hook, AgentKind::Codex);
        if (!command) continue;
        const std::string matcher = hook.matcher ? "matcher=" + toml_string("^(?:" + *hook.matcher + ")$") + "," : "";
        add_group(overrides, plugins::events::cli_event_name(hook.event),
                  group_text(matcher, hook.timeoutSecs, *command));
    }
    std::vector<std::string> texts;
    for (const auto& [event, groups] : overrides) {
        std::string text = "hooks." + event + "=[";
        for (std::size_t i = 0; i < groups.size(); ++i) {
            if (i > 0) text.push_back(',');
            text += groups[i];
        }
        text.push_back(']');
        texts.push_back(std::move(text));
    }
    return texts;
}

std::optional<std::vector<HookStateEntry>> trust_check(const std::vector<std::string>& overrides,
                                                       const std::string& project_root,
                                                       std::chrono::milliseconds wait) {
    auto command = probe::agent_command(AgentKind::Codex);
    if (!command) return std::nullopt;
    command->arg("app-server");
    for (const auto& text : overrides) command->arg("-c").arg(text);
    command->stdin_stream = system::process::PipeStream{};
    command->stdout_stream = system::process::PipeStream{};
    command->stderr_stream = system::process::NullStream{};
    auto child = system::scope::spawn_supervised(*command);
    if (!child) return std::nullopt;

    system::channel::Channel<json::Value> replies;
    std::thread reader =
        logging::spawn_joinable("codex-hooks", kLogTarget,
                                [out = std::make_shared<system::process::Fd>(std::move(child->stdout_pipe())),
                                 &replies] { mcp::read_reply(std::move(*out), kListId, replies); });
    std::optional<json::Value> answer;
    if (system::process::write_all(child->stdin_pipe(), request_lines(project_root))) {
        json::Value message;
        if (replies.receive_until(message, std::chrono::steady_clock::now() + wait)) answer = std::move(message);
    }
    // The whole tree goes, so the last writer of the pipe is gone and the reader sees its end.
    child->kill_tree(SIGKILL);
    (void)child->wait();
    child->stdin_pipe().reset();
    reader.join();
    if (!answer) return std::nullopt;
    return entries_of(*answer);
}

std::string state_text(const std::vector<HookStateEntry>& entries) {
    std::string text = "hooks.state={";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) text.push_back(',');
        text += toml_string(entries[i].key) + "={trusted_hash=" + toml_string(entries[i].currentHash) + "}";
    }
    text.push_back('}');
    return text;
}

std::vector<std::string> codex_hook_args(const std::vector<types::AgentHook>& hooks, const std::string& project_root,
                                         std::chrono::milliseconds wait) {
    const std::vector<std::string> overrides = codex_hook_overrides(hooks);
    if (overrides.empty()) return {};
    std::optional<std::string> state = HOOK_STATE_CACHE.find(overrides);
    if (!state) {
        auto entries = trust_check(overrides, project_root, wait);
        if (entries && !entries->empty()) {
            state = state_text(*entries);
            HOOK_STATE_CACHE.store(overrides, *state);
        }
    }
    if (!state) {
        logging::warn(
            kLogTarget,
            "Codex did not list Morvellan's hooks, so deny rules are not enforced and plugin hooks do not run");
        return {};
    }
    std::vector<std::string> args;
    for (const auto& text : overrides) {
        args.push_back("-c");
        args.push_back(text);
    }
    args.push_back("-c");
    args.push_back(std::move(*state));
    return args;
}

}  // namespace morvellan_server::provider::hooks
