#include "system/process/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "system/os_error.h"

namespace morvellan_server::system::process {

void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

Result<PipePair> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return os_error(errno);
    return PipePair{Fd(fds[0]), Fd(fds[1])};
}

Result<std::size_t> read_some(const Fd& fd, char* buffer, std::size_t size) {
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return os_error(errno);
    }
}

}  // namespace morvellan_server::system::process
