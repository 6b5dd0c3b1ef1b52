#include "harness/tools/files/internal/replace.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "system/os_error.h"
#include "system/write_all.h"

namespace morvellan_server::harness::tools::files::internal {
namespace {

constexpr std::string_view kTemporarySuffix = ".tmp";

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
    std::string temporary = target.native();
    temporary += ".XXXXXX";
    temporary += kTemporarySuffix;
    const int fd = ::mkostemps(temporary.data(), static_cast<int>(kTemporarySuffix.size()), O_CLOEXEC);
    if (fd < 0) return system::os_error(errno);
    struct stat existing {};
    const mode_t mode = ::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) ? existing.st_mode & 0777
                                                                                            : 0666 & ~process_umask();
    Status written;
    if (::fchmod(fd, mode) != 0) written = system::os_error(errno);
    for (std::string_view piece : pieces) {
        if (written) written = system::write_all(fd, piece);
    }
    if (written && ::fsync(fd) != 0) written = system::os_error(errno);
    if (::close(fd) != 0 && written) written = system::os_error(errno);
    if (written && ::rename(temporary.c_str(), target.c_str()) != 0) written = system::os_error(errno);
    if (!written) ::unlink(temporary.c_str());
    return written;
}

}  // namespace morvellan_server::harness::tools::files::internal
