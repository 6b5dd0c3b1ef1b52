// Claude Code's MCP servers: the user file's user and local scopes and each project's ".mcp.json".
#include <string>
#include <string_view>
#include <utility>

#include "json/codec.h"
#include "json/value.h"
#include "provider/claude/cli/files.h"
#include "provider/mcp/clis/entries.h"
#include "provider/mcp/clis/internal/read.h"

namespace morvellan_server::provider::mcp::clis {
namespace {

// Null when the file cannot be read or does not parse.
json::Value read_json_file(const std::filesystem::path& path) {
    auto text = read_cli_file(path);
    if (!text) return nullptr;
    auto value = json::parse(*text);
    if (!value) return nullptr;
    return std::move(*value);
}

const json::Value* member(const json::Value& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

bool is_true(const json::Value& object, std::string_view name) {
    const json::Value* value = member(object, name);
    return value != nullptr && value->is_boolean() && value->get<bool>();
}

// Only string elements count, compared exactly.
bool names_hold(const json::Value& object, std::string_view list, std::string_view name) {
    const json::Value* value = member(object, list);
    if (value == nullptr || !value->is_array()) return false;
    for (const auto& item : *value) {
        if (item.is_string() && item.get_ref<const std::string&>() == name) return true;
    }
    return false;
}

bool claude_disabled(const json::Value& project_entry, std::string_view name) {
    return names_hold(project_entry, "disabledMcpServers", name) ||
           names_hold(project_entry, "disabledMcpjsonServers", name);
}

// "disabledMcpjsonServers" of settings.json is not read: only the project's entry disables.
bool claude_project_approved(const json::Value& project_entry, const json::Value& settings, std::string_view name) {
    return is_true(project_entry, "enableAllProjectMcpServers") ||
           names_hold(project_entry, "enabledMcpjsonServers", name) ||
           is_true(settings, "enableAllProjectMcpServers") || names_hold(settings, "enabledMcpjsonServers", name);
}

// Members of a parsed object come in ascending byte order of their names.
template <class Disabled, class Approved>
void claude_scope_entries(const json::Value* servers, std::string_view scope, const types::Project& project,
                          const std::filesystem::path& file, Disabled disabled, Approved approved,
                          std::vector<CliMcpEntry>& out) {
    if (servers == nullptr || !servers->is_object()) return;
    for (auto it = servers->begin(); it != servers->end(); ++it) {
        auto server = json::from_value<config::McpServer>(it.value());
        if (!server) continue;
        server->disabled = disabled(it.key());
        out.push_back(
            CliMcpEntry{it.key(), file, std::move(*server), project.name, std::string(scope), approved(it.key())});
    }
}

}  // namespace

std::vector<CliMcpEntry> claude_entries(const std::filesystem::path& user_file,
                                        const std::vector<types::Project>& projects) {
    const json::Value user = read_json_file(user_file);
    json::Value settings = nullptr;
    if (auto folder = claude::cli::config_dir()) settings = read_json_file(*folder / "settings.json");

    std::vector<CliMcpEntry> out;
    if (const json::Value* servers = member(user, "mcpServers"); servers != nullptr && servers->is_object()) {
        for (auto it = servers->begin(); it != servers->end(); ++it) {
            auto server = json::from_value<config::McpServer>(it.value());
            if (!server) continue;
            // The CLI starts every user-scope server, whatever its own object says.
            server->disabled = false;
            out.push_back(CliMcpEntry{it.key(), user_file, std::move(*server), std::nullopt, "user", true});
        }
    }

    static const json::Value kNull = nullptr;
    const json::Value* all_projects = member(user, "projects");
    for (const auto& project : projects) {
        // The entry is found by the exact path text: no normalising of separators or case.
        const json::Value* found = all_projects != nullptr ? member(*all_projects, project.path) : nullptr;
        const json::Value& entry = found != nullptr ? *found : kNull;
        auto disabled = [&](const std::string& name) { return claude_disabled(entry, name); };
        claude_scope_entries(
            member(entry, "mcpServers"), "local", project, user_file, disabled, [](const std::string&) { return true; },
            out);

        if (project.path.empty()) continue;
        const std::filesystem::path file = std::filesystem::path(project.path) / ".mcp.json";
        const json::Value shared = read_json_file(file);
        claude_scope_entries(
            member(shared, "mcpServers"), "project", project, file, disabled,
            [&](const std::string& name) { return claude_project_approved(entry, settings, name); }, out);
    }
    return out;
}

std::filesystem::path claude_user_file() { return claude::cli::state_file().value_or(std::filesystem::path()); }

}  // namespace morvellan_server::provider::mcp::clis
