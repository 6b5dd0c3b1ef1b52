#include "skills/skills.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <system_error>

#include "system/once_cell.h"
#include "utf8/space.h"

namespace morvellan_server::skills {
namespace {

system::OnceCell<std::filesystem::path>& base_cell() {
    static system::OnceCell<std::filesystem::path> base;
    return base;
}

}  // namespace

void init_skill_folders(const std::filesystem::path& folder) {
    base_cell().set(folder);
    std::error_code ec;
    std::filesystem::create_directories(folder / "skills", ec);
    for (std::string_view old : {"skills-enabled", "agents-for-claude", "agents-for-codex"}) {
        std::filesystem::remove_all(folder / old, ec);
    }
}

std::optional<std::filesystem::path> skills_base() { return base_cell().get(); }

std::filesystem::path default_skills_dir() {
    const auto base = skills_base();
    return base ? *base / "skills" : std::filesystem::path("skills");
}

std::filesystem::path skills_dir(const settings::Settings& settings) {
    const std::string_view configured = settings.skillsDir ? utf8::trim_space(*settings.skillsDir) : std::string_view();
    if (configured.empty()) return default_skills_dir();
    return std::filesystem::path(std::string(configured));
}

std::vector<Skill> load_skills(const settings::Settings& settings) {
    std::vector<Skill> skills = read_skills_dir(skills_dir(settings));
    const auto& disabled = settings.disabledSkills;
    for (Skill& skill : skills)
        skill.enabled = std::find(disabled.begin(), disabled.end(), skill.name) == disabled.end();
    return skills;
}

std::vector<Skill> keep_enabled(std::vector<Skill> skills) {
    std::erase_if(skills, [](const Skill& skill) { return !skill.enabled; });
    return skills;
}

}  // namespace morvellan_server::skills
