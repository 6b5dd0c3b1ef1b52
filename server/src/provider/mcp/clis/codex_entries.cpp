// Codex's MCP servers: the user config.toml and each project's ".codex/config.toml", trusted only
// through the user config. Codex itself refuses a whole file over one wrong type; this reads what
// it can.
#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <toml++/toml.h>
#include <utility>

#include "provider/codex/bounded_toml.h"
#include "provider/codex/home.h"
#include "provider/mcp/clis/clis.h"
#include "provider/mcp/clis/entries.h"
#include "provider/mcp/clis/env_value.h"
#include "provider/mcp/clis/internal/read.h"

namespace morvellan_server::provider::mcp::clis {
namespace {

std::optional<toml::table> read_toml_file(const std::filesystem::path& path) {
    auto text = read_cli_file(path);
    if (!text) return std::nullopt;
    return codex::parse_toml_or_warn(path, *text, kLogTarget);
}

// The string-valued entries of a table; entries of other types are left out.
std::map<std::string, std::string> string_table_entries(const toml::node* node) {
    std::map<std::string, std::string> out;
    const toml::table* table = node != nullptr ? node->as_table() : nullptr;
    if (table == nullptr) return out;
    for (const auto& [key, value] : *table) {
        if (const auto* text = value.as_string()) out.emplace(std::string(key.str()), text->get());
    }
    return out;
}

// The string items of an array, in order; items of other types are left out.
std::vector<std::string> toml_strings(const toml::node* node) {
    std::vector<std::string> out;
    const toml::array* array = node != nullptr ? node->as_array() : nullptr;
    if (array == nullptr) return out;
    for (const auto& item : *array) {
        if (const auto* text = item.as_string()) out.push_back(text->get());
    }
    return out;
}

// A value of another type than the key's counts as missing; a server that is no table has every
// member at its default.
config::McpServer codex_entry(const toml::node& node) {
    config::McpServer server;
    const toml::table* table = node.as_table();
    if (table == nullptr) return server;
    if (const auto* command = table->get_as<std::string>("command")) server.command = command->get();
    server.args = toml_strings(table->get("args"));
    server.env = string_table_entries(table->get("env"));
    if (const auto* url = table->get_as<std::string>("url")) server.url = url->get();
    server.headers = string_table_entries(table->get("http_headers"));
    if (const auto* variable = table->get_as<std::string>("bearer_token_env_var")) {
        if (auto token = env_value(variable->get())) server.headers["Authorization"] = "Bearer " + *token;
    }
    if (const auto* enabled = table->get_as<bool>("enabled")) server.disabled = !enabled->get();
    return server;
}

void codex_file_entries(const std::filesystem::path& file, const std::optional<toml::table>& document,
                        std::string_view scope, const std::optional<std::string>& project, bool approved,
                        std::vector<CliMcpEntry>& out) {
    if (!document) return;
    const toml::table* servers = document->get_as<toml::table>("mcp_servers");
    if (servers == nullptr) return;
    std::vector<std::pair<std::string, const toml::node*>> named;
    for (const auto& [key, value] : *servers) named.emplace_back(std::string(key.str()), &value);
    // Byte order, whatever order the table keeps.
    std::sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, node] : named) {
        out.push_back(CliMcpEntry{name, file, codex_entry(*node), project, std::string(scope), approved});
    }
}

bool trusted(const std::optional<toml::table>& user, const std::string& path) {
    if (!user) return false;
    const toml::table* projects = user->get_as<toml::table>("projects");
    if (projects == nullptr) return false;
    const toml::table* entry = projects->get_as<toml::table>(path);
    if (entry == nullptr) return false;
    const auto* level = entry->get_as<std::string>("trust_level");
    return level != nullptr && level->get() == "trusted";
}

}  // namespace

std::vector<CliMcpEntry> codex_entries(const std::filesystem::path& user_config,
                                       const std::vector<types::Project>& projects) {
    std::vector<CliMcpEntry> out;
    const auto user = read_toml_file(user_config);
    codex_file_entries(user_config, user, "user", std::nullopt, true, out);
    for (const auto& project : projects) {
        if (project.path.empty()) continue;
        const std::filesystem::path file = std::filesystem::path(project.path) / ".codex" / "config.toml";
        // The project is the home folder holding Codex's home: its file is the user config.
        if (!user_config.empty() && file == user_config) continue;
        codex_file_entries(file, read_toml_file(file), "project", project.name, trusted(user, project.path), out);
    }
    return out;
}

std::filesystem::path codex_user_config() {
    auto home = codex::codex_home();
    return home ? *home / "config.toml" : std::filesystem::path();
}

}  // namespace morvellan_server::provider::mcp::clis
