// The custom agents as the launches read them, and the per-folder files written for the agent CLIs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "agents/custom_agent.h"
#include "result.h"

namespace morvellan_server::agents {

// The name of a key's folder: SipHash-1-3 with zero keys over the key's bytes and one 0xFF byte,
// as 16 lower-case hexadecimal digits.
std::string key_folder_name(std::string_view key);

// Writes the text as the file of that name in the folder of the key (the agent's working folder)
// under "agents" in the CLI's launch folder, and returns its path. An unchanged file is left as it
// is; a changed one is replaced whole (temporary sibling, then rename) under one lock, so two
// launches at once never see half a file. The file name must be one path component.
Result<std::filesystem::path> write_cli_agent_file(std::string_view cli, std::string_view key,
                                                   std::string_view file_name, std::string_view text);
// The same below the given launch folder of the CLI.
Result<std::filesystem::path> write_cli_agent_file_in(const std::filesystem::path& cli_launch_dir, std::string_view key,
                                                      std::string_view file_name, std::string_view text);

}  // namespace morvellan_server::agents
