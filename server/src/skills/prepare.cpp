#include "skills/prepare.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "logging/log.h"
#include "skills/copy.h"
#include "skills/launch_dir.h"
#include "skills/skills.h"
#include "system/fs/folders.h"
#include "utf8/utf8.h"

namespace morvellan_server::skills {
namespace {

namespace fs = std::filesystem;

// The lock of one launch folder, made on first use and kept for the process's life.
std::mutex& launch_lock(const fs::path& folder) {
    static std::mutex guard;
    static std::map<fs::path, std::unique_ptr<std::mutex>> locks;
    std::lock_guard held(guard);
    auto& lock = locks[folder];
    if (!lock) lock = std::make_unique<std::mutex>();
    return *lock;
}

struct Source {
    fs::path folder;
    fs::path name;
};

}  // namespace

Result<fs::path> prepare_launch_skills_in(const settings::Settings& settings, const fs::path& cli_launch_dir) {
    const fs::path copies = cli_launch_dir / "skills";
    MV_TRY(system::fs::create_private_folders(copies));
    std::lock_guard one_at_a_time(launch_lock(cli_launch_dir));

    std::vector<Source> sources;
    for (const Skill& skill : keep_enabled(load_skills(settings))) {
        const fs::path folder = fs::path(skill.path).parent_path();
        if (!folder.has_filename()) continue;
        sources.push_back({folder, folder.filename()});
    }
    const auto wanted = [&](const fs::path& name) {
        return std::any_of(sources.begin(), sources.end(), [&](const Source& s) { return s.name == name; });
    };

    std::error_code ec;
    fs::directory_iterator it(copies, ec);
    if (ec) return fail(ec.message() + ": " + utf8::lossy(copies.string()));
    std::vector<fs::path> stale;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec))
        if (!wanted(it->path().filename())) stale.push_back(it->path());
    for (const fs::path& path : stale) (void)remove_path(path);

    const std::string launch = utf8::lossy(cli_launch_dir.filename().string());
    for (const Source& source : sources) {
        if (Status copied = copy_dir(source.folder, copies / source.name); !copied)
            logging::warn(kLogTarget, "failed to copy the " + utf8::lossy(source.name.string()) + " skill for " +
                                          launch + ": " + copied.error());
    }
    return cli_launch_dir;
}

Result<fs::path> prepare_launch_skills(const settings::Settings& settings, std::string_view cli) {
    auto dir = launch_dir(cli);
    if (!dir) return fail("The application's folders are not set");
    return prepare_launch_skills_in(settings, *dir);
}

}  // namespace morvellan_server::skills
