// Agent files: the name rule, one file read into a CustomAgent, and a folder of them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/custom_agent.h"

namespace morvellan_server::agents {

// The largest agent file read; a larger one is no agent.
inline constexpr std::size_t kAgentFileMaxBytes = std::size_t{1} << 20;

// ASCII letters, digits, "-" and "_", starting with a letter, not ending in "-" or "_", and
// without "--".
bool check_agent_name(std::string_view name);

// Where the files of a folder may lead once links are followed: anywhere, or only inside one real
// folder (a project's, whose agents folder arrives with a cloned repository).
struct Confinement {
    std::optional<std::string> real_folder;  // canonical; none: anywhere
};

// The agent of one folder entry "<name>.md": its front matter's "name" (when it differs from the
// file's name), "description", "model" and "mode", and the text after it. None when the name
// breaks the rule, or the file is not a regular one (links followed) of at most kAgentFileMaxBytes
// of UTF-8, or its real path lies outside the confinement. Opening never blocks (a FIFO, a device).
std::optional<CustomAgent> parse_agent_file(const std::filesystem::directory_entry& entry,
                                            const Confinement& confinement = {});

// The folder's agents sorted by name bytewise; a folder that is missing or cannot be listed gives
// none. Subfolders are not looked into.
std::vector<CustomAgent> read_agents_dir(const std::filesystem::path& folder, const Confinement& confinement = {});

// Ascending by name, comparing bytes ("Zeta" before "alpha"); equal names keep their order.
void sort_agents_by_name(std::vector<CustomAgent>& agents);

// The agents of `project_folder`/.morvellan/agents whose files lie inside the project's real folder.
std::vector<CustomAgent> read_project_agents(const std::filesystem::path& project_folder);

}  // namespace morvellan_server::agents
