// What a usage reader gives back, and the clocks the readers and the cache read.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "types/usage_snapshot.h"

namespace morvellan_server::usage {

// Why a reader gave no snapshot; the cache puts `message` into the snapshot's `error`.
struct UsageFailure {
    std::string message;
    // Only a rate-limited Claude reading sets it: ask again no sooner than this.
    std::optional<std::chrono::seconds> retry_after;
    bool operator==(const UsageFailure&) const = default;
};

using Reading = std::variant<types::UsageSnapshot, UsageFailure>;

// Injected so that ages, back-offs and expiries can be tested without waiting.
struct Clocks {
    std::function<std::chrono::steady_clock::time_point()> monotonic;
    // Milliseconds since 1970 (0 for a clock set before it).
    std::function<std::uint64_t()> wall_ms;
};

// The steady clock and system::time::now_ms.
const Clocks& system_clocks();

}  // namespace morvellan_server::usage
