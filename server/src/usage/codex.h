// The usage limits of the Codex account, from the newest rate-limit report in Codex's session
// files. Nothing is asked over the network and no file is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "json/value_fwd.h"
#include "types/usage_snapshot.h"
#include "usage/reading.h"

namespace morvellan_server::usage::codex {

// The reads from a file's end, and the longest line carried across them.
inline constexpr std::size_t kChunkBytes = 262'144;
inline constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;
// The newest files looked at.
inline constexpr std::size_t kMaxFiles = 30;

// The newest qualifying line of the 30 newest session files under the Codex home's "sessions":
// its plan type, its "primary" and "secondary" windows and its time stamp as `updatedAt`. Only
// regular files are opened (a FIFO named like one never blocks the reading); every failure is a
// bare message.
Reading read_usage(types::UsageSnapshot snapshot, const Clocks& clocks = system_clocks());

// The key's window of a "rate_limits" object reported at `event_ms`; a reset time at or before the
// wall clock now means the window has reset since: 0 % and no reset time.
std::optional<types::UsageWindow> read_window(const json::Value& rate_limits, std::uint64_t event_ms,
                                              std::string_view key, std::uint64_t now_ms);

}  // namespace morvellan_server::usage::codex
