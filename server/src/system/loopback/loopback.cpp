#include "system/loopback/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "system/os_error.h"

namespace morvellan_server::system::loopback {
namespace {

// The errno of a failure, so that the caller can tell a refusal from the rest.
struct Attempt {
    process::Fd fd;
    int error = 0;
};

// An interrupted connect goes on in the background, and a second call may answer EALREADY or
// EISCONN (POSIX leaves it so): wait until the socket is writable and read how the handshake
// ended. The errno, or 0.
int finish_connect(int fd) {
    pollfd writable{.fd = fd, .events = POLLOUT, .revents = 0};
    int ready = 0;
    do {
        ready = ::poll(&writable, 1, -1);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return errno;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
    return error;
}

Attempt connect_once(std::uint16_t port) {
    process::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return {.error = errno};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno == EINTR ? finish_connect(fd.get()) : errno;
        if (error != 0) return {.error = error};
    }
    return {.fd = std::move(fd)};
}

}  // namespace

Result<process::Fd> connect_port(std::uint16_t port, std::optional<std::chrono::milliseconds> refused_pause) {
    Attempt attempt = connect_once(port);
    if (!attempt.fd && attempt.error == ECONNREFUSED && refused_pause) {
        std::this_thread::sleep_for(*refused_pause);
        attempt = connect_once(port);
    }
    if (!attempt.fd) return os_error(attempt.error);
    return std::move(attempt.fd);
}

}  // namespace morvellan_server::system::loopback
