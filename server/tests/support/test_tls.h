// A certificate authority of a test's own and a server certificate it signed (P-256, SAN
// IP:127.0.0.1), made by the openssl program, and a cpp-httplib HTTPS server on loopback that
// presents it.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace morvellan_test {

struct TestCertificates {
    std::filesystem::path ca;    // the authority's certificate (PEM)
    std::filesystem::path cert;  // the server's certificate
    std::filesystem::path key;   // the server's key
};

// Makes the files in `folder` (created as needed); throws when openssl fails.
inline TestCertificates make_test_certificates(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    const std::string f = "'" + folder.string() + "'";
    const std::string script =
        "set -e; cd " + f +
        "; openssl ecparam -name prime256v1 -genkey -noout -out ca.key 2>/dev/null"
        "; openssl req -x509 -new -key ca.key -sha256 -days 2 -subj /CN=Test-CA -out ca.pem 2>/dev/null"
        "; openssl ecparam -name prime256v1 -genkey -noout -out server.key 2>/dev/null"
        "; openssl req -new -key server.key -subj /CN=127.0.0.1 -out server.csr 2>/dev/null"
        "; printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > ext.cnf"
        "; openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -sha256"
        " -extfile ext.cnf -out server.pem 2>/dev/null";
    if (std::system(("sh -c \"" + script + "\"").c_str()) != 0) throw std::runtime_error("openssl failed");
    return {folder / "ca.pem", folder / "server.pem", folder / "server.key"};
}

// An HTTPS server on 127.0.0.1 with the test's routes, set before it listens.
class LocalTlsServer {
public:
    LocalTlsServer(const TestCertificates& certs, const std::function<void(httplib::SSLServer&)>& routes)
        : server_(certs.cert.c_str(), certs.key.c_str()) {
        if (!server_.is_valid()) throw std::runtime_error("no TLS server");
        routes(server_);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // A stop before the loop runs would be lost and the join would wait for ever.
        while (port_ > 0 && !server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~LocalTlsServer() {
        server_.stop();
        thread_.join();
    }
    LocalTlsServer(const LocalTlsServer&) = delete;
    LocalTlsServer& operator=(const LocalTlsServer&) = delete;

    std::string url(std::string_view path = "") const {
        return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }

private:
    httplib::SSLServer server_;
    std::thread thread_;
    int port_ = 0;
};

}  // namespace morvellan_test
