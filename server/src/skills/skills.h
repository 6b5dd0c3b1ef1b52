// The skills folder: where the user's skills live, what older versions left beside it, and the
// skills read from it.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "settings/settings.h"
#include "skills/skill.h"

namespace morvellan_server::skills {

// Keeps `folder` as the skills base (the first one stays), creates its "skills" folder and
// removes the folders older versions used ("skills-enabled", "agents-for-claude",
// "agents-for-codex") directly inside it, a link as the link alone. Every failure is ignored.
void init_skill_folders(const std::filesystem::path& folder);

// The base kept by init_skill_folders.
std::optional<std::filesystem::path> skills_base();

inline constexpr std::string_view kLogTarget = "morvellan_server::skills";

// The skills base joined with "skills"; the relative "skills" before start-up has set the base.
std::filesystem::path default_skills_dir();

// The settings' skillsDir trimmed of white space when something is left, else the default folder.
std::filesystem::path skills_dir(const settings::Settings& settings);

// read_skills_dir of skills_dir, each skill disabled exactly when disabledSkills holds its name
// byte for byte; the order stays read_skills_dir's.
std::vector<Skill> load_skills(const settings::Settings& settings);

// The skills whose enabled is true, in the same order.
std::vector<Skill> keep_enabled(std::vector<Skill> skills);

}  // namespace morvellan_server::skills
