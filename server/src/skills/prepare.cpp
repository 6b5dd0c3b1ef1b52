#include "skills/prepare.h"

#include "skills/launch_dir.h"
#include "system/fs/folders.h"

namespace morvellan_server::skills {

Result<std::filesystem::path> prepare_launch_skills_in(const settings::Settings& /*settings*/,
                                                       const std::filesystem::path& cli_launch_dir) {
    MV_TRY(system::fs::create_private_folders(cli_launch_dir / "skills"));
    return cli_launch_dir;
}

Result<std::filesystem::path> prepare_launch_skills(const settings::Settings& settings, std::string_view cli) {
    auto dir = launch_dir(cli);
    if (!dir) return fail("The application's folders are not set");
    return prepare_launch_skills_in(settings, *dir);
}

}  // namespace morvellan_server::skills
