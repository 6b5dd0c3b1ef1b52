// The usage-limit cache the server keeps per agent kind: filled by the usage reading and by
// agents that report their limits during a turn.
//
// Its one lock guards the map for a look-up or a whole-entry replacement; it is never held while
// a reader runs, and nothing else is locked while it is held (record_windows reads the Claude
// credentials under it for a kind it has not seen yet).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "system/ranked_mutex.h"
#include "types/agent_kind.h"
#include "types/usage_snapshot.h"
#include "usage/reading.h"

namespace morvellan_server::usage::cache {

struct CacheEntry {
    types::UsageSnapshot snapshot;
    // The start of the reading that gave the snapshot, or when agent output delivered it.
    std::chrono::steady_clock::time_point cached_at;
    // No reading is started for the kind before this moment.
    std::optional<std::chrono::steady_clock::time_point> backoff_until;
    // Last written from agent output rather than by a reader.
    bool from_agent_output = false;
};

using UsageCache = std::map<types::AgentKind, CacheEntry>;

// The shortest refresh age, how long agent output holds refreshes back, and the longest back-off.
inline constexpr std::chrono::seconds kRefreshAge{60};
inline constexpr std::chrono::seconds kReportedHold{300};
inline constexpr std::chrono::seconds kLongestBackoff{365LL * 24 * 3600};

// Reads one kind's limits from its source, given its empty snapshot.
using ReadKind = std::function<Reading(types::UsageSnapshot empty)>;

// The kind's own reader: Claude's account service, Codex's session files, the Antigravity CLI,
// and the fixed explanations of OpenCode and API providers.
Reading read_kind(types::UsageSnapshot empty);

// The kind's snapshot: the cached one unless `refresh` asks for a new reading and the entry is at
// least 60 s old, outside its back-off and not reported by an agent in the last 300 s. A reading
// runs outside the lock; a report that arrived during it wins over it. A failure keeps the last
// windows shown with its text in `error`; a rate-limited one blocks readings for at least 60 s
// (at most a year) and says when in `retryAt`. Never fails.
types::UsageSnapshot usage_for_kind(system::RankedMutex& lock, UsageCache& cache, types::AgentKind kind, bool refresh,
                                    const Clocks& clocks = system_clocks(), const ReadKind& read = read_kind);

// Merges the windows an agent reported into the kind's snapshot under the lock: a window with a
// known label replaces it in place, others are appended after the rest. The error goes, the
// retry time and back-off stay, and the entry counts as fresh from agent output; a kind without
// an entry starts from an empty snapshot with the Claude plan.
void record_windows(system::RankedMutex& lock, UsageCache& cache, types::AgentKind kind,
                    const std::vector<types::UsageWindow>& windows, const Clocks& clocks = system_clocks());

}  // namespace morvellan_server::usage::cache
