#include "system/loopback/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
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

Attempt connect_once(std::uint16_t port) {
    process::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return {.error = errno};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = 0;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return {.error = errno};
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
