// The running relay's connection record, as the agent launches read it, and whether helper
// processes can find it in the relay file. The relay fills the cell when it listens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace morvellan_server::provider::mcp::relay {

struct RelayInfo {
    std::uint16_t port = 0;
    std::string token;  // a secret: never logged
    bool operator==(const RelayInfo&) const = default;
};

// A copy of the record while the relay runs; none before it has started.
std::optional<RelayInfo> relay_info();

void set_relay_info(std::optional<RelayInfo> info);

// True once the relay file holds the record of this process's relay; the relay never clears it
// (tests that launch without one do). Launch code names the relay file on a helper's command line
// only while it is true.
bool relay_running();
void set_relay_running(bool running = true);

// The relay file: "mcp-relay.json" in the state folder of the process's folders.
std::filesystem::path relay_file_path();

// The largest relay file a helper reads: the record is a port and a token, far smaller.
inline constexpr std::size_t kRelayFileMaxBytes = 64 * 1024;

// The relay file's whole content: {"port":…,"token":"…"}, compact, no line feed.
std::string relay_file_text(const RelayInfo& info);

}  // namespace morvellan_server::provider::mcp::relay
