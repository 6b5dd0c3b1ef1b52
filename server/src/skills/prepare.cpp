#include "skills/prepare.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "logging/log.h"
#include "skills/copy.h"
#include "skills/launch_dir.h"
#include "skills/skills.h"
#include "system/fs/folders.h"
#include "system/os_error.h"
#include "utf8/utf8.h"

namespace morvellan_server::skills {
namespace {

namespace fs = std::filesystem;

// An exclusive flock on the folder's lock file, held until it goes away. Each preparation opens
// the file anew, so threads of one process wait for each other as other processes do.
class LaunchLock {
public:
    static Result<LaunchLock> take(const fs::path& folder) {
        const fs::path file = folder / ".skills.lock";
        const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return system::os_error(errno);
        while (::flock(fd, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            return system::os_error(error);
        }
        return LaunchLock(fd);
    }
    LaunchLock(LaunchLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    LaunchLock& operator=(LaunchLock&&) = delete;
    LaunchLock(const LaunchLock&) = delete;
    LaunchLock& operator=(const LaunchLock&) = delete;
    ~LaunchLock() {
        if (fd_ >= 0) ::close(fd_);
    }

private:
    explicit LaunchLock(int fd) : fd_(fd) {}
    int fd_;
};

struct Source {
    fs::path folder;
    fs::path name;
};

}  // namespace

Result<fs::path> prepare_launch_skills_in(const settings::Settings& settings, const fs::path& cli_launch_dir) {
    const fs::path copies = cli_launch_dir / "skills";
    MV_TRY(system::fs::create_private_folders(copies));
    LaunchLock lock = MV_TRY(LaunchLock::take(cli_launch_dir));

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
