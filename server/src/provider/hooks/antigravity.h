// The Antigravity CLI's hooks: a `.agents/hooks.json` file in a folder named by the hash of its
// bytes, which the launch hands over with "--add-dir=".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/agent_hook.h"

namespace morvellan_server::provider::hooks {

// 64-bit FNV-1a.
std::uint64_t fnv1a_64(std::string_view bytes);

// The bytes of the hooks file for the plugin hooks, the system-prompt hook when the prompt is not
// blank and the permission hook when the folders are set and the relay runs; none when there is
// no hook at all or a command of ours cannot be formed.
std::optional<std::string> antigravity_hooks_file(const std::vector<types::AgentHook>& hooks,
                                                  const std::optional<std::string>& system_prompt, bool folders_set);

// The folder in `skills::launch_dir("antigravity")` holding `.agents/hooks.json` with those bytes,
// written atomically when it does not already hold them; none when there are no hooks, the folders
// are not set or the file cannot be written.
std::optional<std::filesystem::path> antigravity_hooks_dir(const std::vector<types::AgentHook>& hooks,
                                                           const std::optional<std::string>& system_prompt);

// The same in the given launch folder.
std::optional<std::filesystem::path> antigravity_hooks_dir_in(const std::filesystem::path& launch,
                                                              const std::vector<types::AgentHook>& hooks,
                                                              const std::optional<std::string>& system_prompt);

}  // namespace morvellan_server::provider::hooks
