#include "system/loopback/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/result_assert.h"
#include "system/write_all.h"

namespace morvellan_server::system::loopback {
namespace {

// A socket bound on 127.0.0.1 at a port the system picks, listening when asked: a bound socket
// that does not listen keeps the port from others and refuses every connection.
struct Bound {
    process::Fd fd;
    std::uint16_t port = 0;
};

Bound bind_loopback(bool listening) {
    Bound bound{process::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(bound.fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    EXPECT_EQ(::getsockname(bound.fd.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
    if (listening) {
        EXPECT_EQ(::listen(bound.fd.get(), 64), 0);
    }
    bound.port = ntohs(address.sin_port);
    return bound;
}

std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

TEST(LoopbackConnect, ReachesAListenerBothWays) {
    const Bound listener = bind_loopback(true);
    MV_ASSERT_OK_AND_ASSIGN(const process::Fd client, connect_port(listener.port));
    EXPECT_TRUE(::fcntl(client.get(), F_GETFD) & FD_CLOEXEC);
    const process::Fd server(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(server.valid());
    MV_ASSERT_OK(write_all(client.get(), "ping\n"));
    MV_ASSERT_OK(write_all(server.get(), "pong\n"));
    char got[5] = {};
    ASSERT_EQ(::recv(server.get(), got, sizeof got, MSG_WAITALL), 5);
    EXPECT_EQ(std::string(got, 5), "ping\n");
    ASSERT_EQ(::recv(client.get(), got, sizeof got, MSG_WAITALL), 5);
    EXPECT_EQ(std::string(got, 5), "pong\n");
}

// Refused with and without the second try, many times over from several threads at once: each
// gives the system's text and no descriptor stays open behind a failure.
TEST(LoopbackConnect, ARefusalIsTheSystemsTextAndLeavesNoDescriptor) {
    const Bound closed = bind_loopback(false);
    const std::size_t before = open_descriptors();
    const struct {
        const char* name;
        std::optional<std::chrono::milliseconds> pause;
    } cases[] = {{"once", std::nullopt}, {"again after a pause", std::chrono::milliseconds(1)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::thread> callers;
        std::vector<std::string> errors(8);
        for (std::size_t i = 0; i < errors.size(); ++i) {
            callers.emplace_back([&, i] {
                for (int round = 0; round < 50; ++round) {
                    Result<process::Fd> connected = connect_port(closed.port, c.pause);
                    errors[i] = connected ? "connected" : connected.error();
                    if (connected) return;
                }
            });
        }
        for (auto& caller : callers) caller.join();
        for (const std::string& error : errors) EXPECT_EQ(error, "Connection refused (os error 111)");
    }
    EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace morvellan_server::system::loopback
