// The skills folder: where the user's skills live and what older versions left beside it.
#pragma once

#include <filesystem>
#include <optional>

namespace morvellan_server::skills {

// Keeps `folder` as the skills base (the first one stays), creates its "skills" folder and
// removes the folders older versions used ("skills-enabled", "agents-for-claude",
// "agents-for-codex") directly inside it, a link as the link alone. Every failure is ignored.
void init_skill_folders(const std::filesystem::path& folder);

// The base kept by init_skill_folders.
std::optional<std::filesystem::path> skills_base();

}  // namespace morvellan_server::skills
