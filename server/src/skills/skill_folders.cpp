#include "skills/skill_folders.h"

#include <cstdlib>
#include <string_view>

#include "skills/launch_dir.h"
#include "skills/skills.h"
#include "utf8/space.h"

namespace morvellan_server::skills {

std::vector<std::filesystem::path> all_skill_folders(const settings::Settings& settings,
                                                     const std::vector<std::string>& launch_names) {
    std::vector<std::filesystem::path> out;
    const std::string_view configured = settings.skillsDir ? utf8::trim_space(*settings.skillsDir) : std::string_view();
    if (!configured.empty()) {
        out.emplace_back(std::string(configured));
    } else if (auto base = skills_base()) {
        out.push_back(*base / "skills");
    }
    for (const std::string& name : launch_names) {
        if (auto dir = launch_dir(name)) out.push_back(*dir / "skills");
    }
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        for (std::string_view rest :
             {".claude/skills", ".claude/plugins", ".codex/skills", ".agents/skills", ".config/opencode/skills",
              ".config/opencode/skill", ".config/opencode/.opencode/skills", ".opencode/skills"}) {
            out.push_back(std::filesystem::path(home) / rest);
        }
    }
    return out;
}

}  // namespace morvellan_server::skills
