// Finding the agent CLIs and turning them into commands ready to start.
//
// Nothing is cached but the configured paths: every call searches again, so a CLI installed while
// the application runs is found at the next turn or probe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider/probe/configured_paths.h"
#include "provider/probe/names.h"
#include "result.h"
#include "system/process/command.h"
#include "types/agent_kind.h"

namespace morvellan_server::provider::probe {

// What a search looks through: the PATH list (":"-separated; relative entries count from the
// current folder) and the home folder the tool folders lie under (none: they are skipped).
struct SearchPlaces {
    std::optional<std::string> path_list;
    std::optional<std::filesystem::path> home;
};

// The effective PATH and the home folder of this moment.
SearchPlaces current_places();

// The folders tried after the PATH, in order: the tool folders under the home folder, the usual
// system folders, then every Node version's bin folder under nvm in ascending path order.
std::vector<std::filesystem::path> fallback_folders(const std::optional<std::filesystem::path>& home);

// The first executable regular file of that name on the PATH, else in the fallback folders.
std::optional<std::filesystem::path> find_executable(std::string_view name);
std::optional<std::filesystem::path> find_executable(std::string_view name, const SearchPlaces& places);

// A configured path decides alone: it (made absolute against the current folder) when it names
// an existing file, else none (no search).
std::optional<std::filesystem::path> claude_path();
std::optional<std::filesystem::path> codex_path();
std::optional<std::filesystem::path> antigravity_path();
// After the search, also ~/.opencode/bin/opencode.
std::optional<std::filesystem::path> opencode_path();
std::optional<std::filesystem::path> opencode_path(const SearchPlaces& places);

// The running program's own executable, or the "Failed to find Morvellan: …" error.
Result<std::filesystem::path> own_executable();

// "/proc/<this process's pid>/exe", formed at start-up.
const std::string& own_program_link();

// The helper beside the executable when one is there (an executable file of that name), else the
// executable itself.
std::filesystem::path helper_for(const std::filesystem::path& executable);
// The same for the bridge executable.
std::filesystem::path bridge_for(const std::filesystem::path& executable);

// "/proc/<this process's pid>/fd/<n>" of the file, opened now and kept open, so that running the
// link runs this very file even once another is put in its place; none when it cannot be opened.
std::optional<std::string> pinned_link(const std::filesystem::path& file);

// What the agents' command lines name for a helper mode (hooks, the MCP proxy): the helper beside
// the running executable when one is there, else the running executable; or the
// "Failed to find Morvellan: …" error.
Result<std::filesystem::path> helper_executable();

// The program a bridge child runs: the bridge executable's pinned_link, made at the first call, so
// one replaced on disk afterwards never pairs with this running version; the running program's own
// link when no bridge executable stands beside it. The application calls it at start-up.
const std::string& helper_program_link();

// "Claude Code is not installed", "Codex is not installed", …
std::string_view not_installed_text(types::AgentKind kind);

// The CLI of the kind (the own executable for api) with its folder put first on PATH, or the
// kind's "… is not installed" text.
Result<system::process::Command> cli_command(types::AgentKind kind);

// The program of a turn's agent process: the helper (helper_program_link) for api and for an
// OpenCode CLI of major version 2 or later (which runs through the bridge), else cli_command.
Result<system::process::Command> agent_command(types::AgentKind kind);

// A command for any other named program; the name itself when it is found nowhere.
system::process::Command program_command(std::string_view name);

// The prepared command of an executable. npm's bin entries here are links or "#!" scripts that
// run as they are, so there is no script form to look through.
system::process::Command command_for_path(const std::filesystem::path& path);

}  // namespace morvellan_server::provider::probe
