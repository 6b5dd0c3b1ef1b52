#include "skills/skills.h"

#include <string_view>
#include <system_error>

#include "system/once_cell.h"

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

}  // namespace morvellan_server::skills
