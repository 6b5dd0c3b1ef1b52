#include "provider/probe/locator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "provider/opencode/version.h"
#include "system/host/command.h"
#include "system/host/home.h"
#include "system/host/login_env.h"
#include "system/host/path.h"
#include "system/os_error.h"

namespace morvellan_server::provider::probe {
namespace fs = std::filesystem;
using system::process::Command;
using types::AgentKind;

namespace {

bool is_executable_file(const fs::path& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool is_existing_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// Some(configured answer) when the kind has a configured path; none when the search decides.
std::optional<std::optional<fs::path>> configured_answer(AgentKind kind) {
    auto configured = configured_path(kind);
    if (!configured) return std::nullopt;
    std::error_code ec;
    fs::path path = fs::absolute(fs::path(*configured), ec);
    if (ec || !is_existing_file(path)) return std::optional<fs::path>();
    return std::optional<fs::path>(std::move(path));
}

std::optional<fs::path> configured_or_found(AgentKind kind, std::string_view name) {
    if (auto answer = configured_answer(kind)) return *answer;
    return find_executable(name);
}

std::optional<fs::path> cli_path(AgentKind kind) {
    switch (kind) {
        case AgentKind::Claude: return claude_path();
        case AgentKind::Codex: return codex_path();
        case AgentKind::Antigravity: return antigravity_path();
        case AgentKind::OpenCode: return opencode_path();
        case AgentKind::Api: break;
    }
    return std::nullopt;
}

}  // namespace

std::string_view not_installed_text(AgentKind kind) {
    switch (kind) {
        case AgentKind::Claude: return "Claude Code is not installed";
        case AgentKind::Codex: return "Codex is not installed";
        case AgentKind::Antigravity: return "Antigravity CLI is not installed";
        case AgentKind::OpenCode: return "OpenCode CLI is not installed";
        case AgentKind::Api: break;
    }
    return "Morvellan is not installed";
}

SearchPlaces current_places() { return {system::host::effective_path(), system::host::home_folder()}; }

std::vector<fs::path> fallback_folders(const std::optional<fs::path>& home) {
    std::vector<fs::path> folders;
    if (home) {
        folders.push_back(*home / ".local/bin");
        folders.push_back(*home / ".cargo/bin");
        folders.push_back(*home / ".bun/bin");
    }
    folders.emplace_back("/usr/local/bin");
    folders.emplace_back("/opt/homebrew/bin");
    if (home) {
        std::vector<fs::path> versions;
        std::error_code ec;
        for (fs::directory_iterator it(*home / ".nvm/versions/node", ec), end; !ec && it != end; it.increment(ec)) {
            versions.push_back(it->path() / "bin");
        }
        std::sort(versions.begin(), versions.end());
        folders.insert(folders.end(), versions.begin(), versions.end());
    }
    return folders;
}

std::optional<fs::path> find_executable(std::string_view name) { return find_executable(name, current_places()); }

std::optional<fs::path> find_executable(std::string_view name, const SearchPlaces& places) {
    if (name.empty()) return std::nullopt;
    if (auto found = system::host::find_on_path(name, places.path_list)) return found;
    if (name.find('/') != std::string_view::npos) return std::nullopt;
    for (const fs::path& folder : fallback_folders(places.home)) {
        fs::path candidate = folder / name;
        if (is_executable_file(candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<fs::path> claude_path() { return configured_or_found(AgentKind::Claude, "claude"); }

std::optional<fs::path> codex_path() { return configured_or_found(AgentKind::Codex, "codex"); }

std::optional<fs::path> antigravity_path() { return configured_or_found(AgentKind::Antigravity, "agy"); }

std::optional<fs::path> opencode_path() { return opencode_path(current_places()); }

std::optional<fs::path> opencode_path(const SearchPlaces& places) {
    if (auto answer = configured_answer(AgentKind::OpenCode)) return *answer;
    if (auto found = find_executable("opencode", places)) return found;
    if (places.home) {
        fs::path extra = *places.home / ".opencode/bin/opencode";
        if (is_executable_file(extra)) return extra;
    }
    return std::nullopt;
}

namespace {

// Formed while the program starts, from the pid, not from the link's target: it names the running
// program's file even once that file is replaced or removed on disk, and it keeps naming this
// process when a wrapper (systemd-run) executes it from a process of its own.
const std::string kOwnProgramLink = "/proc/" + std::to_string(::getpid()) + "/exe";

}  // namespace

const std::string& own_program_link() { return kOwnProgramLink; }

Result<fs::path> own_executable() {
    std::error_code ec;
    fs::path path = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("Failed to find Morvellan: " + system::os_error_text(ec.value()));
    return path;
}

namespace {

fs::path beside_or_self(const fs::path& executable, std::string_view name) {
    fs::path beside = executable.parent_path() / name;
    return is_executable_file(beside) ? beside : executable;
}

}  // namespace

fs::path helper_for(const fs::path& executable) { return beside_or_self(executable, kHelperName); }

fs::path bridge_for(const fs::path& executable) { return beside_or_self(executable, kBridgeName); }

std::optional<std::string> pinned_link(const fs::path& file) {
    // Never closed: the link names this very file for the process's life.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
}

Result<fs::path> helper_executable() { return helper_for(MV_TRY(own_executable())); }

const std::string& helper_program_link() {
    static const std::string link = [] {
        auto executable = own_executable();
        if (!executable) return own_program_link();
        const fs::path bridge = bridge_for(*executable);
        if (bridge == *executable) return own_program_link();
        return pinned_link(bridge).value_or(own_program_link());
    }();
    return link;
}

Result<Command> cli_command(AgentKind kind) {
    fs::path executable;
    if (kind == AgentKind::Api) {
        executable = MV_TRY(own_executable());
    } else {
        auto found = cli_path(kind);
        if (!found) return fail(std::string(not_installed_text(kind)));
        executable = std::move(*found);
    }
    Command command = command_for_path(executable);
    const std::string folder = executable.parent_path().string();
    // A folder with ":" cannot stand in a PATH list; the command keeps the PATH it has.
    if (!folder.empty() && folder.find(':') == std::string::npos) {
        const auto path = system::host::effective_path();
        command.set_env("PATH", path && !path->empty() ? folder + ":" + *path : folder);
    }
    return command;
}

Result<Command> agent_command(AgentKind kind) {
    const bool bridge = kind == AgentKind::OpenCode && opencode::cli_version() >= 2;
    if (kind != AgentKind::Api && !bridge) return cli_command(kind);
    // Checked for the error text; the child runs the very program this one is, whatever the disk holds.
    MV_TRY(own_executable());
    // The program's own environment, without the cleaning launched CLIs get: it is this program.
    Command command;
    command.program = helper_program_link();
    if (kind == AgentKind::Api) {
        for (const auto& var : *system::host::login_env()) command.set_env(var.name, var.value);
    }
    if (auto path = system::host::effective_path()) command.set_env("PATH", *path);
    command.set_env("MORVELLAN_LOGIN_ENV", "1");
    return command;
}

Command program_command(std::string_view name) {
    auto found = find_executable(name);
    Command command = found ? command_for_path(*found) : system::host::hidden_command(name);
    if (auto path = system::host::effective_path()) command.set_env("PATH", *path);
    return command;
}

Command command_for_path(const fs::path& path) { return system::host::hidden_command_path(path); }

}  // namespace morvellan_server::provider::probe
