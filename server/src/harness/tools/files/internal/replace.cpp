#include "harness/tools/files/internal/replace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "system/fs/atomic_write.h"
#include "system/os_error.h"
#include "system/write_all.h"

namespace morvellan_server::harness::tools::files::internal {
namespace {

// In the temporaries' names, so that the sweep after a write takes only what a killed write of
// ours left and never a user's "main.c.backup.tmp".
constexpr std::string_view kTemporaryTag = "morvellan";

// The process's umask, read without changing it (umask(2) would, for every thread at once).
mode_t process_umask() {
    static const mode_t mask = [] {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.starts_with("Umask:")) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
        }
        return static_cast<mode_t>(022);
    }();
    return mask;
}

}  // namespace

Status replace_file(const std::filesystem::path& target, std::initializer_list<std::string_view> pieces) {
    const system::fs::Temporary made = MV_TRY(system::fs::create_temporary(target, kTemporaryTag));
    const int fd = made.fd;
    const std::string& temporary = made.path;
    struct stat existing {};
    const mode_t mode = ::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) ? existing.st_mode & 0777
                                                                                            : 0666 & ~process_umask();
    Status written;
    if (::fchmod(fd, mode) != 0) written = system::os_error(errno);
    for (std::string_view piece : pieces) {
        if (written) written = system::write_all(fd, piece);
    }
    if (written && ::fsync(fd) != 0) written = system::os_error(errno);
    // Renamed while the temporary's lock is held: another writer's sweep leaves it alone.
    if (written && ::rename(temporary.c_str(), target.c_str()) != 0) written = system::os_error(errno);
    if (!written) ::unlink(temporary.c_str());
    ::close(fd);
    if (written) system::fs::remove_stale_temporaries(target.parent_path(), target.filename().native(), kTemporaryTag);
    return written;
}

}  // namespace morvellan_server::harness::tools::files::internal
