// Every folder that holds skills, which the permission rules treat as readable.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "settings/settings.h"

namespace morvellan_server::skills {

// The configured skills folder (the default one when blank), the skills folder of each launch
// folder named (those the agent kinds' descriptions give their CLIs), and the CLIs' own skill
// folders under HOME. Folders that cannot be named (no HOME, the application's folders not set yet)
// are left out; none is checked to exist.
std::vector<std::filesystem::path> all_skill_folders(const settings::Settings& settings,
                                                     const std::vector<std::string>& launch_names);

}  // namespace morvellan_server::skills
