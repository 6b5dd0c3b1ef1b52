// A throwaway certificate authority made by openssl in a test's folder, and an HTTPS server on
// 127.0.0.1 whose certificate it signed (cpp-httplib's SSLServer), for clients told to trust that
// CA alone.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace morvellan_test {

struct TestCa {
    std::filesystem::path ca_pem;
    std::filesystem::path server_pem;
    std::filesystem::path server_key;

    // A P-256 CA and a server certificate for IP 127.0.0.1 in `dir`; throws when openssl fails.
    static TestCa make(const std::filesystem::path& dir) {
        std::filesystem::create_directories(dir);
        const auto at = [&](std::string_view name) { return "'" + (dir / name).string() + "'"; };
        {
            std::ofstream ext(dir / "server.ext");
            ext << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                   "extendedKeyUsage=serverAuth\n";
        }
        const std::string quiet = " >/dev/null 2>&1";
        const std::string commands[] = {
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + at("ca.key") + " -out " +
                at("ca.pem") +
                " -days 2 -subj '/CN=Morvellan test CA' -addext basicConstraints=critical,CA:TRUE -addext "
                "keyUsage=critical,keyCertSign,cRLSign" +
                quiet,
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + at("server.key") + " -out " +
                at("server.csr") + " -subj /CN=127.0.0.1" + quiet,
            "openssl x509 -req -in " + at("server.csr") + " -CA " + at("ca.pem") + " -CAkey " + at("ca.key") +
                " -CAcreateserial -days 2 -out " + at("server.pem") + " -extfile " + at("server.ext") + quiet,
        };
        for (const std::string& command : commands)
            if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl failed: " + command);
        return TestCa{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
    }
};

// An HTTPS server on 127.0.0.1 with the test's routes, set before it listens. `closing()` turns
// true when it is being destroyed, so a handler that stalls or streams for ever can end.
class TlsServer {
public:
    TlsServer(const TestCa& ca, const std::function<void(httplib::Server&, const std::atomic<bool>& closing)>& routes)
        : server_(ca.server_pem.c_str(), ca.server_key.c_str()) {
        if (!server_.is_valid()) throw std::runtime_error("the TLS server could not load its certificate");
        routes(server_, closing_);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (port_ > 0 && !server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~TlsServer() {
        closing_ = true;
        server_.stop();
        thread_.join();
    }
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    int port() const { return port_; }
    std::string url(std::string_view path = "") const {
        return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }

private:
    httplib::SSLServer server_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<bool> closing_{false};
};

}  // namespace morvellan_test
