#include "provider/mcp/config/files.h"

#include <system_error>

#include "logging/log.h"
#include "provider/api/config/keys.h"
#include "settings/json_file.h"
#include "system/fs/read_file.h"
#include "system/once_cell.h"
#include "utf8/space.h"
#include "utf8/utf8.h"

namespace morvellan_server::provider::mcp::config {

std::unique_lock<std::mutex> lock_server_files() {
    static std::mutex lock;
    return std::unique_lock(lock);
}
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "morvellan_server::provider::mcp::config";

// A server file is a few hundred bytes; anything near this is not one.
constexpr std::size_t kMaxServerFile = std::size_t{16} << 20;

// Never destroyed: the pool's sync thread outlives static destruction at the process's exit.
system::OnceCell<fs::path>& folder_cell() {
    static auto* const cell = new system::OnceCell<fs::path>;
    return *cell;
}

bool has_forbidden_character(std::string_view name) {
    return name.find_first_of(std::string_view("/\\:*?\"<>|\0", 10)) != std::string_view::npos;
}

// The server named by a folder entry, or none when the entry is no server file.
std::optional<std::string> server_name_of(std::string_view file_name) {
    constexpr std::string_view kSuffix = ".json";
    if (file_name.size() <= kSuffix.size() || !file_name.ends_with(kSuffix)) return std::nullopt;
    if (file_name.front() == '.' || !utf8::is_valid(file_name)) return std::nullopt;
    const std::string_view name = file_name.substr(0, file_name.size() - kSuffix.size());
    if (has_forbidden_character(name)) return std::nullopt;
    return std::string(name);
}

bool any_empty(const std::map<std::string, std::string>& values) {
    for (const auto& [key, value] : values) {
        if (value.empty()) return true;
    }
    return false;
}

void fill_empty(std::map<std::string, std::string>& values, const std::map<std::string, std::string>& secrets) {
    for (auto& [key, value] : values) {
        if (!value.empty()) continue;
        if (auto found = secrets.find(key); found != secrets.end()) value = found->second;
    }
}

std::optional<std::string> no_secret(std::string_view) { return std::nullopt; }

}  // namespace

void set_config_folder(fs::path folder) { folder_cell().set(std::move(folder)); }

std::optional<fs::path> config_folder() { return folder_cell().get(); }

bool valid_server_name(std::string_view name) {
    const std::string_view trimmed = utf8::trim_space(name);
    return !trimmed.empty() && trimmed.front() != '.' && !has_forbidden_character(name);
}

std::optional<fs::path> mcp_dir() {
    std::optional<fs::path> folder = config_folder();
    if (!folder || folder->empty()) return std::nullopt;
    return *folder / "mcp";
}

Result<fs::path> server_path(std::string_view name) {
    if (!valid_server_name(name)) {
        return fail(std::string(kServerNameRule));
    }
    std::optional<fs::path> folder = mcp_dir();
    if (!folder) return fail("No config folder");
    return *folder / (std::string(name) + ".json");
}

std::string secrets_key(std::string_view name) { return "mcp/" + std::string(name); }

ServerList load_servers() {
    ServerList list;
    const std::optional<fs::path> folder = mcp_dir();
    if (!folder) return list;
    std::error_code ec;
    fs::directory_iterator entries(*folder, ec);
    if (ec) return list;
    for (auto it = entries; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::optional<std::string> name = server_name_of(it->path().filename().native());
        if (!name) continue;
        // A link could lead anywhere (a key file, /etc/shadow): its target must never be read,
        // nor copied aside as ".bad".
        if (it->is_symlink(ec)) {
            logging::warn(kLogTarget, utf8::lossy(it->path().native()) + " is a symbolic link; it was skipped");
            continue;
        }
        const std::optional<std::string> text =
            system::fs::read_regular_file(it->path(), kMaxServerFile, system::fs::Links::Refuse);
        if (!text || !utf8::is_valid(*text)) continue;
        Result<std::optional<McpServer>> server = server_from_file_text(*text);
        if (!server) {
            settings::keep_unparsable(it->path(), *text, server.error());
            continue;
        }
        if (*server) list.emplace(std::move(*name), std::move(**server));
    }
    return list;
}

McpServer launch_copy(std::string_view name, const McpServer& server, SecretReader read_secret) {
    McpServer copy = server;
    copy.disabledTools.clear();
    copy.share = false;
    if (!any_empty(copy.env) && !any_empty(copy.headers)) return copy;
    const std::optional<std::string> text = (read_secret ? read_secret : no_secret)(secrets_key(name));
    if (!text) return copy;
    Result<Secrets> secrets = secrets_from_text(*text);
    if (!secrets) return copy;
    fill_empty(copy.env, secrets->env);
    fill_empty(copy.headers, secrets->headers);
    return copy;
}

McpServer launch_copy(std::string_view name, const McpServer& server) {
    return launch_copy(name, server, api::config::read_key);
}

NamedServers enabled_servers(const ServerList& list) {
    NamedServers out;
    for (const auto& [name, server] : list) {
        if (!server.disabled) out.emplace_back(name, launch_copy(name, server));
    }
    return out;
}

NamedServers shared_servers(const ServerList& list) {
    NamedServers out;
    for (const auto& [name, server] : list) {
        if (server.share && !server.disabled && server.command) out.emplace_back(name, launch_copy(name, server));
    }
    return out;
}

}  // namespace morvellan_server::provider::mcp::config
