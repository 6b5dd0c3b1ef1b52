// The per-run plugin folder of an agent CLI, made ready before a launch.
#pragma once

#include <filesystem>
#include <string_view>

#include "result.h"
#include "settings/settings.h"

namespace morvellan_server::skills {

// Brings the "skills" copy of the CLI's folder under "launch" in the cache folder up to date with
// the enabled skills (one copy_dir per skill, named after the skill's folder; entries of no
// enabled skill removed) and returns the CLI's folder. Fails when the copy folder cannot be made
// or listed; a skill that cannot be copied is logged and skipped. Preparations of one folder
// take turns (one lock per folder), so none removes what another is writing.
Result<std::filesystem::path> prepare_launch_skills(const settings::Settings& settings, std::string_view cli);
// The same for the CLI's folder given.
Result<std::filesystem::path> prepare_launch_skills_in(const settings::Settings& settings,
                                                       const std::filesystem::path& cli_launch_dir);

}  // namespace morvellan_server::skills
