#include "provider/claude/launch/launch.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "agents/model_match.h"
#include "folders.h"
#include "json/value.h"
#include "logging/log.h"
#include "provider/claude/cli/catalog.h"
#include "provider/hooks/antigravity.h"
#include "provider/hooks/commands.h"
#include "skills/prepare.h"
#include "system/fs/atomic_write.h"
#include "system/host/shells.h"
#include "system/process/command.h"
#include "utf8/space.h"

namespace morvellan_server::provider::claude::launch {
namespace {

namespace fs = std::filesystem;
using types::AgentKind;

constexpr std::string_view kZshNote =
    " Unlike bash, zsh refuses to run a command with a glob that matches nothing, so quote patterns meant for the "
    "program (`--include='*.rs'`, `find -name '*.ts'`); reads a word starting with `=` as a program's path and "
    "stops the whole command line when there is none, so quote it (`echo '===='`); and does not split an unquoted "
    "`$var` into words.";

// Every launch shares the files below; one writer at a time, so no write of one target overlaps
// another and a compare never races a rename.
std::mutex& files_lock() {
    static std::mutex lock;
    return lock;
}

// The cache folder, or none before start-up has set the folders.
std::optional<fs::path> cache_folder() {
    const fs::path& cache = folders().cache;
    if (cache.empty()) return std::nullopt;
    return cache;
}

std::optional<std::string> checklist_sentence(AgentKind kind) {
    std::string_view tools;
    switch (kind) {
        case AgentKind::Claude: tools = "TaskCreate and TaskUpdate tools (TodoWrite if you have no TaskCreate)"; break;
        case AgentKind::Codex: tools = "update_plan tool"; break;
        default: return std::nullopt;
    }
    return "For any task with more than one step, keep a checklist with your " + std::string(tools) +
           ": add every step before you start, mark each one in progress before you work on it, and mark it done as "
           "soon as it is finished.";
}

// The guidance as the file argument: a private file named by its content, so launches with other
// settings keep theirs.
std::optional<fs::path> write_prompt_file(const fs::path& cache, const std::string& guidance) {
    char name[24];
    std::snprintf(name, sizeof name, "%016llx.md", static_cast<unsigned long long>(hooks::fnv1a_64(guidance)));
    const fs::path path = cache / "launch" / "claude-system-prompt" / name;
    std::lock_guard guard(files_lock());
    if (auto wrote = system::fs::write_file_if_changed(path, guidance); !wrote) {
        logging::warn(kLogTarget, "could not write Claude's system prompt file: " + wrote.error());
        return std::nullopt;
    }
    return path;
}

// The guidance inline, or as a file when it would not fit in one argument (none without a cache).
std::vector<std::string> system_prompt_args(const fs::path* cache, const settings::Settings& settings) {
    std::vector<std::string> args = {"--system-prompt-snapshot", "off"};
    std::string guidance = agent_guidance(settings, AgentKind::Claude);
    if (guidance.size() <= system::process::kMaxArgString) {
        args.insert(args.end(), {"--append-system-prompt", std::move(guidance)});
    } else if (auto file = cache ? write_prompt_file(*cache, guidance) : std::nullopt) {
        args.insert(args.end(), {"--append-system-prompt-file", file->string()});
    }
    return args;
}

void write_plugin_hooks(const fs::path& plugin_dir, const std::vector<types::AgentHook>& plugin_hooks) {
    const json::Value value = hooks::plugin_hooks_object(plugin_hooks, AgentKind::Claude);
    const fs::path file = plugin_dir / "hooks" / "hooks.json";
    const auto found = value.find("hooks");
    std::lock_guard guard(files_lock());
    if (found == value.end() || !found->is_object() || found->empty()) {
        std::error_code ignored;
        fs::remove(file, ignored);
        return;
    }
    if (auto wrote = system::fs::write_file_if_changed(file, json::pretty_text(value)); !wrote) {
        logging::warn(kLogTarget, "could not write Claude's plugin hooks: " + wrote.error());
    }
}

}  // namespace

EnvPairs claude_env(std::uint64_t compact_window) {
    EnvPairs env = {{"ENABLE_CLAUDEAI_MCP_SERVERS", "false"}, {"CLAUDE_CODE_ENABLE_TODO_TOOLS", "1"}};
    if (compact_window != 0) env.emplace_back("CLAUDE_CODE_AUTO_COMPACT_WINDOW", std::to_string(compact_window));
    return env;
}

EnvPairs launch_env_in(const fs::path& cache, std::uint64_t compact_window,
                       const std::optional<std::string>& default_shell, const system::host::LoginEnv& login) {
    EnvPairs env;
    if (default_shell) env.emplace_back("SHELL", *default_shell);
    for (auto& pair : claude_env(compact_window)) env.push_back(std::move(pair));
    if (auto script = write_shell_env_in(cache, login)) env.emplace_back("CLAUDE_ENV_FILE", script->string());
    return env;
}

EnvPairs launch_env(std::uint64_t compact_window) {
    const auto shell = system::host::default_shell();
    if (auto cache = cache_folder()) return launch_env_in(*cache, compact_window, shell, *system::host::login_env());
    EnvPairs env;
    if (shell) env.emplace_back("SHELL", *shell);
    for (auto& pair : claude_env(compact_window)) env.push_back(std::move(pair));
    return env;
}

std::vector<std::string> prompt_and_hooks_args_in(const fs::path& cache, const settings::Settings& settings,
                                                  const std::vector<types::AgentHook>& hooks) {
    std::vector<std::string> args = system_prompt_args(&cache, settings);
    auto plugin_dir = skills::prepare_launch_skills_in(settings, cache / "launch" / "claude");
    if (!plugin_dir) return args;
    write_plugin_hooks(*plugin_dir, hooks);
    args.insert(args.end(), {"--plugin-dir", plugin_dir->string()});
    return args;
}

std::vector<std::string> prompt_and_hooks_args(const settings::Settings& settings,
                                               const std::vector<types::AgentHook>& hooks) {
    if (auto cache = cache_folder()) return prompt_and_hooks_args_in(*cache, settings, hooks);
    // Without the folders there is no plugin folder.
    return system_prompt_args(nullptr, settings);
}

std::vector<std::string> settings_args_for(const std::optional<mcp::relay::RelayInfo>& relay,
                                           const std::optional<std::string>& hook_command) {
    if (!relay || !hook_command) return {};
    const json::Value document = {
        {"hooks",
         {{"PreToolUse",
           json::Value::array({{
               {"hooks", json::Value::array({{{"command", *hook_command}, {"timeout", 86400}, {"type", "command"}}})},
               {"matcher", kPreToolUseMatcher},
           }})}}},
    };
    return {"--settings", json::write_text(document)};
}

std::vector<std::string> settings_args() {
    auto relay = mcp::relay::relay_info();
    if (!relay) return {};
    return settings_args_for(relay, hooks::self_command(AgentKind::Claude, {"--permission-hook", "claude"}));
}

std::string agents_document(const std::vector<agents::CustomAgent>& agents,
                            const std::vector<cli_info::ClaudeModel>& catalog) {
    json::Value document = json::Value::object();
    for (const agents::CustomAgent& agent : agents) {
        json::Value entry = {
            {"description", agent.description ? *agent.description
                            : agent.title     ? *agent.title
                                              : agent.name},
            {"prompt", std::string(utf8::trim_space(agent.instructions))},
        };
        if (agent.model) {
            for (const cli_info::ClaudeModel& model : catalog) {
                if (agents::names_model(*agent.model, model.id)) {
                    entry["model"] = model.id;
                    break;
                }
            }
        }
        document[agent.name] = std::move(entry);
    }
    return json::write_text(document);
}

std::vector<std::string> agents_args_in(const fs::path& cache, const std::vector<agents::CustomAgent>& agents,
                                        std::string_view project_folder,
                                        const std::vector<cli_info::ClaudeModel>& catalog) {
    if (agents.empty()) return {};
    auto path = agents::write_cli_agent_file_in(cache / "launch" / "claude", project_folder, "agents.json",
                                                agents_document(agents, catalog));
    if (!path) {
        logging::warn(kLogTarget, "failed to hand Claude the custom agents: " + path.error());
        return {};
    }
    return {"--agents", path->string()};
}

std::vector<std::string> agents_args(const std::vector<agents::CustomAgent>& agents, std::string_view project_folder) {
    if (agents.empty()) return {};
    auto cache = cache_folder();
    if (!cache) {
        logging::warn(kLogTarget, "failed to hand Claude the custom agents: The application's folders are not set");
        return {};
    }
    return agents_args_in(*cache, agents, project_folder, cli::model_catalog());
}

std::string shell_env_text(const system::host::LoginEnv& login) {
    std::string text;
    system::host::write_login_exports(login, text);
    return text;
}

std::optional<fs::path> write_shell_env_in(const fs::path& cache, const system::host::LoginEnv& login) {
    const std::string text = shell_env_text(login);
    if (text.empty()) return std::nullopt;
    const fs::path path = cache / "shell-env.sh";
    std::lock_guard guard(files_lock());
    auto wrote = system::fs::write_file_if_changed(path, text);
    // A file kept from an older write keeps its bits; the values may be secrets.
    if (wrote && ::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0)
        wrote = fail(std::error_code(errno, std::system_category()).message());
    if (!wrote) {
        logging::warn(kLogTarget, "could not write the shell environment for Claude: " + wrote.error());
        return std::nullopt;
    }
    return path;
}

std::optional<fs::path> write_shell_env() {
    auto cache = cache_folder();
    if (!cache) return std::nullopt;
    return write_shell_env_in(*cache, *system::host::login_env());
}

std::optional<std::string> custom_system_prompt(const settings::Settings& settings, AgentKind kind) {
    const auto found = settings.systemPrompts.find(kind);
    if (found == settings.systemPrompts.end()) return std::nullopt;
    const std::string_view trimmed = utf8::trim_space(found->second);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::string agent_guidance_for(const settings::Settings& settings, AgentKind kind,
                               const std::vector<std::string>& shells,
                               const std::optional<std::string>& default_shell) {
    std::vector<std::string> pieces;
    if (auto checklist = checklist_sentence(kind)) pieces.push_back(std::move(*checklist));
    std::string shell_text;
    if (!shells.empty()) {
        shell_text = "Shells on this machine: ";
        for (std::size_t i = 0; i < shells.size(); ++i) shell_text += (i == 0 ? "" : ", ") + shells[i];
        shell_text += ".";
    }
    if (default_shell) {
        shell_text += " Shell commands run in " + *default_shell + "; write them for it.";
        if (system::host::shell_name(*default_shell) == "zsh") shell_text += kZshNote;
    }
    pieces.emplace_back(utf8::trim_space_start(shell_text));
    if (auto own = custom_system_prompt(settings, kind)) pieces.push_back(std::move(*own));
    std::string out;
    for (const std::string& piece : pieces) {
        if (piece.empty()) continue;
        if (!out.empty()) out += "\n\n";
        out += piece;
    }
    return out;
}

std::string agent_guidance(const settings::Settings& settings, AgentKind kind) {
    return agent_guidance_for(settings, kind, system::host::windows_shells(), system::host::default_shell());
}

}  // namespace morvellan_server::provider::claude::launch
