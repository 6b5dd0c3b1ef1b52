// The per-run plugin folder of an agent CLI, made ready before a launch.
#pragma once

#include <filesystem>
#include <string_view>

#include "result.h"
#include "settings/settings.h"

namespace morvellan_server::skills {

// Makes the CLI's folder under "launch" in the cache folder, with its "skills" subfolder, and
// returns the CLI's folder. The copying of the enabled skills belongs to the skills code; for now
// no skill is copied.
Result<std::filesystem::path> prepare_launch_skills(const settings::Settings& settings, std::string_view cli);
// The same for the CLI's folder given.
Result<std::filesystem::path> prepare_launch_skills_in(const settings::Settings& settings,
                                                       const std::filesystem::path& cli_launch_dir);

}  // namespace morvellan_server::skills
