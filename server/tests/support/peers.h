// Finds the pinned outside programs that scripts/peers.sh installs (MORVELLAN_PEERS_DIR).
#pragma once
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace morvellan_test {

// The installed executable `name` from the peers' node_modules/.bin, or nothing when it is not there.
inline std::optional<std::filesystem::path> peer_program(const std::string& name) {
    const char* dir = std::getenv("MORVELLAN_PEERS_DIR");
    if (dir == nullptr || *dir == '\0') return std::nullopt;
    std::error_code ec;
    std::filesystem::path bin = std::filesystem::path(dir) / "node_modules" / ".bin" / name;
    auto real = std::filesystem::canonical(bin, ec);
    if (ec || !std::filesystem::is_regular_file(real, ec)) return std::nullopt;
    return real;
}

}  // namespace morvellan_test

// Skips the current test when the peer is missing, saying how to install it.
#define MV_REQUIRE_PEER(var, name)                                                                                  \
    auto var##_found = ::morvellan_test::peer_program(name);                                                        \
    if (!var##_found) {                                                                                             \
        GTEST_SKIP() << "peer '" << name << "' is not installed (run scripts/peers.sh; "                            \
                     << "MORVELLAN_PEERS_DIR="                                                                      \
                     << (std::getenv("MORVELLAN_PEERS_DIR") ? std::getenv("MORVELLAN_PEERS_DIR") : "unset") << ")"; \
    }                                                                                                               \
    const std::filesystem::path var = *var##_found
