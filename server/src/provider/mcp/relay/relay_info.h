// The running relay's connection record, as the agent launches read it. The relay fills the cell
// when it starts listening and empties it when it stops.
#pragma once

#include <cstdint>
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

}  // namespace morvellan_server::provider::mcp::relay
