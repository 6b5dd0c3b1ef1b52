// A real Secret Service for one test process: a private session bus (its own configuration, no
// service folders, listening in the test's folder) and, unless only the bus is asked for,
// gnome-keyring-daemon on it with an unlocked login keyring. Start it before the process's first
// keyring call: once a bus is gone, later calls in that process keep failing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system/process/process.h"

namespace morvellan_test {

class SecretServicePeer {
public:
    // The bus alone; the daemon with no keyring yet (no default collection); the daemon with an
    // unlocked login keyring as the default collection.
    enum class Start { BusOnly, NoCollection, Keyring };
    explicit SecretServicePeer(Start start = Start::Keyring);
    ~SecretServicePeer();
    SecretServicePeer(const SecretServicePeer&) = delete;
    SecretServicePeer& operator=(const SecretServicePeer&) = delete;

    // Set when a program is missing or would not start; the test skips with it.
    const std::string& skip_reason() const { return skip_; }

    // Locks the login collection through the service's own Lock call.
    bool lock();
    // SIGSTOP and SIGCONT to the daemon.
    void pause();
    void resume();

    // From outside, through secret-tool: the password of service/account, none when not found.
    std::optional<std::string> lookup(std::string_view service, std::string_view account) const;
    // Every attribute of the entries of that account, "name = value" lines as secret-tool gives them.
    std::string attributes(std::string_view service, std::string_view account) const;
    bool store(std::string_view service, std::string_view account, std::string_view secret) const;

private:
    std::optional<morvellan_server::system::process::Child> bus_, keyring_;
    std::string skip_, address_;
};

// Runs a program (on the inherited environment) with the bytes on its standard input; its exit
// status and standard output.
struct Ran {
    int code = -1;
    std::string out;
};
Ran run_program(const std::string& program, std::vector<std::string> args, std::string_view input = {});

}  // namespace morvellan_test
