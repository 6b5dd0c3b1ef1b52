// Peers for the HTTP client's tests on loopback: a cpp-httplib server with the test's routes, a
// raw socket listener whose handlers write exact bytes and see every byte that arrives, and a
// count to wait on across threads.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/count.h"

namespace morvellan_test {

// A cpp-httplib server on a host of loopback, its routes set before it listens.
class LocalServer {
public:
    explicit LocalServer(const std::function<void(httplib::Server&)>& routes, const std::string& host = "127.0.0.1")
        : host_(host) {
        routes(server_);
        port_ = server_.bind_to_any_port(host);
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // A stop before the loop runs would be lost and the join would wait for ever.
        while (port_ > 0 && !server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~LocalServer() {
        server_.stop();
        thread_.join();
    }
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    int port() const { return port_; }
    std::string url(std::string_view path = "/") const {
        const std::string host = host_.find(':') == std::string::npos ? host_ : "[" + host_ + "]";
        return "http://" + host + ":" + std::to_string(port_) + std::string(path);
    }

private:
    std::string host_;
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
};

// Accepts on 127.0.0.1 and runs the handler for each connection on a thread of its own. At its
// end it lets held handlers go and shuts every socket, so a handler blocked in a read returns.
class RawListener {
public:
    using Handler = std::function<void(int fd, RawListener& listener)>;

    explicit RawListener(Handler handler) : handler_(std::move(handler)) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(listen_fd_, 16) != 0 ||
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("no listening socket");
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~RawListener() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
        }
        released_.notify_all();
        ::shutdown(listen_fd_, SHUT_RDWR);
        acceptor_.join();
        for (auto& worker : workers_) worker.join();
        for (const int fd : open_) ::close(fd);
        ::close(listen_fd_);
    }
    RawListener(const RawListener&) = delete;
    RawListener& operator=(const RawListener&) = delete;

    std::string url(std::string_view path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    int connections() {
        std::lock_guard lock(mutex_);
        return accepted_;
    }
    // Every byte that arrived on any connection, in the order read.
    std::string received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

    // For handlers. Reads a request head (to its empty line); empty when the peer closed first.
    std::string read_head(int fd) {
        std::string head;
        char byte;
        while (!head.ends_with("\r\n\r\n") && ::recv(fd, &byte, 1, 0) == 1) {
            head += byte;
            std::lock_guard lock(mutex_);
            received_ += byte;
        }
        return head;
    }
    // Whether all was written (the peer may have gone).
    static bool send_text(int fd, std::string_view text) {
        while (!text.empty()) {
            const ssize_t sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
            if (sent <= 0) return false;
            text.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }
    // Waits until the listener ends.
    void hold() {
        std::unique_lock lock(mutex_);
        released_.wait(lock, [this] { return stopping_; });
    }

private:
    void accept_loop() {
        for (;;) {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            std::lock_guard lock(mutex_);
            if (stopping_) {
                ::close(fd);
                return;
            }
            ++accepted_;
            open_.push_back(fd);
            workers_.emplace_back([this, fd] {
                handler_(fd, *this);
                ::shutdown(fd, SHUT_RDWR);
            });
        }
    }

    Handler handler_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable released_;
    bool stopping_ = false;
    int accepted_ = 0;
    std::vector<int> open_;
    std::string received_;
};

// The bytes deflated at once: `window_bits` as zlib takes them (15 + 16 for gzip, -15 for a raw
// stream), ended by `flush` (Z_FINISH, or Z_FULL_FLUSH for a piece that stands on its own).
inline std::string deflated(const std::string& bytes, int level, int window_bits, int flush) {
    z_stream stream{};
    deflateInit2(&stream, level, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, bytes.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, flush);
    out.resize(out.size() - stream.avail_out);
    deflateEnd(&stream);
    return out;
}

inline std::string gzip(const std::string& bytes) { return deflated(bytes, Z_BEST_SPEED, 15 + 16, Z_FINISH); }

// A gzip body of `mib` MiB of one byte repeated: about a thousandth of that on the wire. Built
// from one compressed MiB repeated, each ending in a full flush so it stands on its own.
inline std::string gzip_bomb(std::size_t mib, char byte) {
    const std::string block(std::size_t{1} << 20, byte);
    const std::string packed = deflated(block, Z_BEST_COMPRESSION, -15, Z_FULL_FLUSH);
    std::string out("\x1F\x8B\x08\0\0\0\0\0\0\x03", 10);
    const uLong block_crc =
        crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(block.size()));
    uLong crc = crc32(0L, Z_NULL, 0);
    for (std::size_t i = 0; i < mib; ++i) {
        out += packed;
        crc = crc32_combine(crc, block_crc, static_cast<z_off_t>(block.size()));
    }
    out += std::string("\x03\x00", 2);  // the last block, empty
    const auto put32 = [&](std::uint32_t value) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    };
    put32(static_cast<std::uint32_t>(crc));
    put32(static_cast<std::uint32_t>(mib << 20));
    return out;
}

}  // namespace morvellan_test
