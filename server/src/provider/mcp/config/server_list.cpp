#include "provider/mcp/config/server_list.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <tuple>
#include <variant>

#include "provider/api/config/keys.h"
#include "provider/mcp/config/files.h"
#include "provider/mcp/config/identity.h"
#include "provider/mcp/pool/pool.h"
#include "system/fs/atomic_write.h"
#include "system/fs/read_file.h"
#include "system/http/http.h"
#include "system/os_error.h"
#include "utf8/space.h"

namespace morvellan_server::provider::mcp::config {
namespace {

namespace fs = std::filesystem;

// The name as given (untrimmed), checked against the rule; the empty name has its own text.
Status check_name(std::string_view name) {
    if (utf8::trim_space(name).empty()) return fail("Give the server a name");
    if (!valid_server_name(name)) return fail(std::string(kServerNameRule));
    return {};
}

Status check_reach(const McpServer& server) {
    if (server.command && server.url) return fail("Give a command or a URL");
    if (server.command) {
        if (utf8::trim_space(*server.command).empty()) return fail("Give a command or a URL");
        return {};
    }
    if (!server.url) return fail("Give a command or a URL");
    if (!server.url->starts_with("http://") && !server.url->starts_with("https://"))
        return fail("The URL must start with http:// or https://");
    return {};
}

// A header name in a text: its control bytes written as \xNN so the text stays one line.
std::string shown_header_name(std::string_view name) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        } else {
            out += c;
        }
    }
    return out;
}

void drop_pool_entry(const std::string& name) {
    // Let go of the entry after the lock: its server ends with the last holder.
    std::shared_ptr<pool::PoolEntry> dropped;
    {
        pool::PoolGuard pool = pool::lock_pool();
        auto found = pool.map.find(name);
        if (found == pool.map.end()) return;
        dropped = std::move(found->second);
        pool.map.erase(found);
    }
}

// What stood at a server's path before a save: a regular file's bytes, or none.
struct Before {
    std::optional<std::string> bytes;
};

Before before_save(const fs::path& path) {
    return {system::fs::read_regular_file(path, std::numeric_limits<std::size_t>::max(), system::fs::Links::Refuse)};
}

// Undoes a save whose secrets could not be stored, so that the file never names secrets it lacks.
void put_back(const fs::path& path, const Before& before) {
    if (before.bytes) {
        (void)system::fs::write_file_atomic(path, *before.bytes);
    } else {
        (void)::unlink(path.c_str());
    }
}

TextMap with_empty_values(TextMap values) {
    for (auto& [key, value] : values) value.clear();
    return values;
}

// The state of an entry, looked at without waiting for its lock.
void fill_state(McpServerEntry& out, pool::PoolEntry& entry) {
    std::unique_lock guard(entry.lock, std::try_to_lock);
    if (!guard.owns_lock()) return;
    if (auto* running = std::get_if<pool::Running>(&entry.state)) {
        if (running->client->transport->usable()) {
            out.status = "ready";
            for (const pool::ListedTool& tool : running->client->tools)
                out.tools.push_back({tool.name, tool.description});
        } else {
            out.status = "error";
            out.error = "The server exited";
        }
    } else if (auto* failed = std::get_if<pool::Failed>(&entry.state)) {
        out.status = "error";
        out.error = failed->error;
    }
}

}  // namespace

std::pair<TextMap, TextMap> split_secrets(const TextMap& given, const TextMap& previous) {
    TextMap stored;
    TextMap secrets;
    for (const auto& [key, value] : given) {
        stored.emplace(key, std::string());
        if (!value.empty()) {
            secrets.emplace(key, value);
        } else if (auto old = previous.find(key); old != previous.end() && !old->second.empty()) {
            secrets.emplace(key, old->second);
        }
    }
    return {std::move(stored), std::move(secrets)};
}

Status check_headers(const TextMap& headers) {
    for (const auto& [name, value] : headers) {
        if (!system::http::sendable({name, value}))
            return fail("The header " + shown_header_name(name) + " has a character that cannot be sent");
    }
    return {};
}

Status remove_server_file(std::string_view name) {
    const fs::path path = MV_TRY(server_path(name));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(system::os_error_text(errno));
    return {};
}

Status save_server(std::string_view name, const std::optional<std::string>& previous, const McpServer& server) {
    const std::string trimmed(utf8::trim_space(name));
    MV_TRY(check_name(trimmed));
    if (previous) MV_TRY(check_name(*previous));
    MV_TRY(check_reach(server));
    MV_TRY(check_headers(server.headers));

    const std::unique_lock config_guard = lock_server_files();
    const std::string old_name = previous ? *previous : trimmed;
    const ServerList list = load_servers();
    McpServer old;
    if (auto found = list.find(old_name); found != list.end()) old = launch_copy(old_name, found->second);

    McpServer record = server;
    Secrets secrets;
    std::tie(record.env, secrets.env) = split_secrets(server.env, old.env);
    std::tie(record.headers, secrets.headers) = split_secrets(server.headers, old.headers);
    // The file first: a refused write leaves the stored secrets as they were.
    const fs::path path = MV_TRY(server_path(trimmed));
    const Before before = before_save(path);
    MV_TRY(system::fs::write_file_atomic(path, server_file_text(record)));
    if (!secrets.env.empty() || !secrets.headers.empty()) {
        MV_TRY_WITH(api::config::store_key(secrets_key(trimmed), secrets_text(secrets)), [&](Error e) {
            put_back(path, before);
            return e;
        });
    } else {
        api::config::delete_key(secrets_key(trimmed));
    }
    if (previous && *previous != trimmed) {
        MV_TRY(remove_server_file(*previous));
        drop_pool_entry(*previous);
        api::config::delete_key(secrets_key(*previous));
    }
    pool::spawn_sync();
    return {};
}

Status remove_server(std::string_view name) {
    MV_TRY(check_name(name));
    const std::unique_lock config_guard = lock_server_files();
    MV_TRY(remove_server_file(name));
    drop_pool_entry(std::string(name));
    api::config::delete_key(secrets_key(name));
    return {};
}

Status restart_server(std::string_view name) {
    MV_TRY(check_name(name));
    drop_pool_entry(std::string(name));
    pool::spawn_sync();
    return {};
}

std::vector<McpServerEntry> list_servers() {
    const ServerList list = load_servers();
    // Launch copies, identities and paths need the files and the key store, not the pool lock.
    std::vector<McpServerEntry> entries;
    std::vector<McpServer> launch_copies;
    entries.reserve(list.size());
    launch_copies.reserve(list.size());
    for (const auto& [name, server] : list) {
        McpServer copy = launch_copy(name, server);
        McpServerEntry entry;
        entry.name = name;
        entry.identity = server_identity(copy);
        Result<fs::path> path = server_path(name);
        entry.file = path ? path->string() : std::string();
        entry.server = server;
        entry.server.env = with_empty_values(std::move(entry.server.env));
        entry.server.headers = with_empty_values(std::move(entry.server.headers));
        entry.status = server.disabled ? "off" : "starting";
        entries.push_back(std::move(entry));
        launch_copies.push_back(std::move(copy));
    }
    bool sync_started = false;
    {
        pool::PoolGuard pool = pool::lock_pool();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            McpServerEntry& entry = entries[i];
            if (entry.server.disabled) continue;
            auto found = pool.map.find(entry.name);
            if (found == pool.map.end()) {
                if (!sync_started) pool::spawn_sync();
                sync_started = true;
                continue;
            }
            if (!(found->second->config == launch_copies[i])) continue;
            fill_state(entry, *found->second);
        }
    }
    return entries;
}

}  // namespace morvellan_server::provider::mcp::config
