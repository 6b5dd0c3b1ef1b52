#include "system/loopback/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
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

Bound bind_loopback(bool listening, int backlog = 64) {
    Bound bound{process::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(bound.fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    EXPECT_EQ(::getsockname(bound.fd.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
    if (listening) {
        EXPECT_EQ(::listen(bound.fd.get(), backlog), 0);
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

// Whether a socket of this machine is in SYN_SENT towards 127.0.0.1 at `port`.
bool syn_sent_to(std::uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    std::ostringstream remote;
    remote << "0100007F:" << std::uppercase << std::hex;
    remote.width(4);
    remote.fill('0');
    remote << port;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, far, state;
        fields >> slot >> local >> far >> state;
        if (far == remote.str() && state == "02") return true;
    }
    return false;
}

std::atomic<bool> in_handler{false};
std::atomic<bool> let_go{false};

// A signal lands while connect waits for the other side, and its handler returns only once the
// handshake has ended, either way: the caller gets the connection, or the refusal.
TEST(LoopbackConnect, ASignalDuringTheHandshakeGivesHowItEnded) {
    struct sigaction handler {};
    handler.sa_handler = [](int) {
        in_handler = true;
        const timespec pause{.tv_sec = 0, .tv_nsec = 1'000'000};
        while (!let_go) ::nanosleep(&pause, nullptr);
    };
    sigemptyset(&handler.sa_mask);
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGUSR1, &handler, &before), 0);  // no SA_RESTART
    for (const bool accepted : {true, false}) {
        SCOPED_TRACE(accepted ? "accepted" : "the listener went away");
        // A full accept queue drops the next SYN, so the connect below waits for its retry.
        Bound listener = bind_loopback(true, 0);
        const std::uint16_t port = listener.port;
        MV_ASSERT_OK_AND_ASSIGN(const process::Fd filler, connect_port(port));
        in_handler = false;
        let_go = false;
        std::optional<Result<process::Fd>> connected;
        std::thread connecting([&] { connected.emplace(connect_port(port)); });
        const auto wait_until = [](const auto& done) {
            for (int i = 0; i < 30'000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return done();
        };
        EXPECT_TRUE(wait_until([&] { return syn_sent_to(port); })) << "the connect never waited";
        ::pthread_kill(connecting.native_handle(), SIGUSR1);
        EXPECT_TRUE(wait_until([] { return in_handler.load(); }));
        process::Fd second;
        if (accepted) {
            // Room in the queue: the retried SYN gets through while the handler holds the thread.
            const process::Fd first(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
            EXPECT_TRUE(first.valid());
            second = process::Fd(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
            EXPECT_TRUE(second.valid());
        } else {
            // The retried SYN meets a closed port.
            listener.fd.reset();
            EXPECT_TRUE(wait_until([&] { return !syn_sent_to(port); }));
        }
        let_go = true;
        connecting.join();
        ASSERT_TRUE(connected.has_value());
        if (!accepted) {
            ASSERT_FALSE(*connected);
            EXPECT_EQ(connected->error(), "Connection refused (os error 111)");
            continue;
        }
        MV_ASSERT_OK_AND_ASSIGN(const process::Fd client, std::move(*connected));
        ASSERT_TRUE(second.valid());
        MV_ASSERT_OK(write_all(client.get(), "ping\n"));
        char got[5] = {};
        ASSERT_EQ(::recv(second.get(), got, sizeof got, MSG_WAITALL), 5);
        EXPECT_EQ(std::string(got, 5), "ping\n");
    }
    ::sigaction(SIGUSR1, &before, nullptr);
}

}  // namespace
}  // namespace morvellan_server::system::loopback
