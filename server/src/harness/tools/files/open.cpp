// Opening a file for the tools: regular files only, never blocking on a FIFO or a device.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "harness/tools/files.h"
#include "harness/tools/files/internal/texts.h"
#include "system/os_error.h"

namespace morvellan_server::harness::tools::files {

Result<system::fs::RegularFile> open_regular(const std::filesystem::path& path) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int error = errno;
        struct stat info {};
        if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) return fail(internal::not_regular(path));
        return fail(internal::os_failure(path, error));
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        return fail(internal::os_failure(path, error));
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return fail(internal::not_regular(path));
    }
    system::fs::RegularFile file(fd, static_cast<std::uint64_t>(info.st_size));
    // Regular after all: reads may block as usual from here on.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(internal::os_failure(path, errno));
    return file;
}

}  // namespace morvellan_server::harness::tools::files
