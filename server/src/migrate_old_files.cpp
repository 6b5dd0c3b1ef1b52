#include "migrate_old_files.h"

#include <optional>
#include <string_view>
#include <system_error>

#include "json/codec.h"
#include "json/value.h"
#include "provider/mcp/config/files.h"
#include "provider/mcp/legacy_file.h"
#include "system/fs/atomic_write.h"
#include "system/fs/folders.h"
#include "system/fs/read_file.h"
#include "utf8/utf8.h"

namespace morvellan_server {

namespace fs = std::filesystem;

namespace {

// An entry is there when the name is taken at all: a link, even a broken one, counts.
bool entry_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

std::string text_of(const std::error_code& ec) { return ec.message(); }

// The companions first and the database last, and nothing more after a failure: a move cut short
// leaves the database, and with it every commit still in its WAL, in the old folder, where the
// next launch finds it again. A database moved without its WAL would open in the new folder with
// those commits left behind.
constexpr std::string_view kDatabaseFiles[] = {"morvellan.db-wal", "morvellan.db-shm", "morvellan.db"};

void move_database(const Folders& f, std::vector<std::string>& failures) {
    if (entry_exists(f.data / "morvellan.db") || !entry_exists(f.config / "morvellan.db")) return;
    for (std::string_view name : kDatabaseFiles) {
        const fs::path from = f.config / name;
        const fs::path to = f.data / name;
        if (!entry_exists(from)) continue;
        std::error_code ec;
        const bool made = static_cast<bool>(system::fs::create_private_folders(f.data));
        if (made) fs::rename(from, to, ec);
        if (made && !ec) continue;
        ec.clear();
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
        if (!ec) fs::remove(from, ec);
        if (ec) {
            failures.push_back(std::string(name) + ": " + text_of(ec));
            return;
        }
    }
}

void move_entries(const Folders& f, std::vector<std::string>& failures) {
    const std::pair<std::string_view, fs::path> moves[] = {
        {"api-sessions", f.data / "api-sessions"},
        {"mcp-servers.json", f.config / "mcp.json"},
        {"api-providers.json", f.config / "providers.json"},
        {"mcp-cli-tools.json", f.cache / "mcp-cli-tools.json"},
        {"screenshots", f.cache / "screenshots"},
        {"logs", f.logs},
    };
    for (const auto& [name, to] : moves) {
        const fs::path from = f.config / name;
        if (!entry_exists(from) || entry_exists(to)) continue;
        if (Status made = system::fs::create_private_folders(to.parent_path()); !made) {
            failures.push_back(std::string(name) + ": " + made.error());
            continue;
        }
        std::error_code ec;
        fs::rename(from, to, ec);
        if (ec) failures.push_back(std::string(name) + ": " + text_of(ec));
    }
}

void split_mcp_file(const Folders& f, std::vector<std::string>& failures) {
    const fs::path file = f.config / "mcp.json";
    const std::optional<std::string> text = system::fs::read_utf8_file(file);
    if (!text) return;
    auto servers = provider::mcp::legacy_servers_file_from_json(*text);
    if (!servers) {
        failures.push_back("mcp.json: " + servers.error());
        return;
    }
    const fs::path folder = f.config / "mcp";
    if (Status made = system::fs::create_private_folders(folder); !made) {
        failures.push_back("mcp: " + made.error());
        return;
    }
    const std::size_t before = failures.size();
    for (const auto& [name, server] : *servers) {
        if (!provider::mcp::config::valid_server_name(name)) {
            failures.push_back("mcp.json: " + name + ": the name cannot be a file name");
            continue;
        }
        const fs::path target = folder / (name + ".json");
        if (entry_exists(target)) continue;
        // The value as it stands: one the server reader refuses is kept aside by the loader.
        if (Status written = system::fs::write_file_atomic(target, json::pretty_text(server)); !written) {
            failures.push_back("mcp.json: " + name + ": " + written.error());
        }
    }
    if (failures.size() == before) {
        std::error_code ec;
        fs::remove(file, ec);
    }
}

void remove_leftovers(const Folders& f) {
    constexpr std::string_view kLeftovers[] = {
        "claude",
        "codex",
        "opencode",
        "antigravity-hooks",
        "claude-agents",
        "codex-agents",
        "claude-plugin",
        "settings.json.bak",
        "threads.json.bak",
        "hooks.log",
        "model-manifest.json",
    };
    for (std::string_view name : kLeftovers) {
        std::error_code ec;
        // Never follows a link: a link in place of a folder goes, not what it points to.
        fs::remove_all(f.config / name, ec);
    }
}

}  // namespace

std::vector<std::string> migrate_old_files(const Folders& folders) {
    std::vector<std::string> failures;
    move_database(folders, failures);
    move_entries(folders, failures);
    split_mcp_file(folders, failures);
    remove_leftovers(folders);
    if (!same_path(folders.state, folders.config)) {
        std::error_code ec;
        fs::remove(folders.config / "mcp-relay.json", ec);
    }
    return failures;
}

}  // namespace morvellan_server
