// A TCP client of a port on this machine's loopback address, as the helper modes reach the running
// application's relay.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "result.h"
#include "system/process/fd.h"

namespace morvellan_server::system::loopback {

// A connection to 127.0.0.1 at `port`, close-on-exec. A refused connection is tried once more after
// `refused_pause` when that is given (a relay that is just starting). The failure is the system's
// text.
Result<process::Fd> connect_port(std::uint16_t port,
                                 std::optional<std::chrono::milliseconds> refused_pause = std::nullopt);

}  // namespace morvellan_server::system::loopback
