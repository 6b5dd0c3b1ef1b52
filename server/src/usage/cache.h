// The usage-limit cache the server keeps per agent kind: filled by the usage reading and by
// agents that report their limits during a turn.
#pragma once

#include <chrono>
#include <map>
#include <optional>

#include "types/agent_kind.h"
#include "types/usage_snapshot.h"

namespace morvellan_server::usage::cache {

struct CacheEntry {
    types::UsageSnapshot snapshot;
    std::chrono::steady_clock::time_point stored_at;
    // The source is not asked again before this moment.
    std::optional<std::chrono::steady_clock::time_point> not_before;
    // Reported by an agent during a turn rather than read from the source.
    bool from_agent = false;
};

using UsageCache = std::map<types::AgentKind, CacheEntry>;

}  // namespace morvellan_server::usage::cache
