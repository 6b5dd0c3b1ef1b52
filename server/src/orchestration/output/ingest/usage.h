// The token usage of the replies of one agent process, from the agent's keyed reports, and the
// usage-limit windows an agent reports of its account.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "provider/parsed/parsed_event.h"
#include "system/ranked_mutex.h"
#include "types/agent_kind.h"
#include "types/turn_usage.h"
#include "types/usage_window.h"
#include "usage/cache.h"

namespace morvellan_server::orchestration::output::ingest {

struct UsageEntry {
    std::string key;       // the agent's own id for the report
    std::string reply_id;  // the reply current when the key was first seen
    std::uint64_t input = 0;
    std::uint64_t cacheRead = 0;
    std::uint64_t cacheWrite = 0;
    std::uint64_t output = 0;
    std::uint64_t context = 0;
    bool has_context = false;
};

// The entries in order of first sight, with what keeps a report's cost independent of how many
// came before it: the position of each key and the running totals of each reply.
class UsageEntries {
public:
    // Replaces the numbers of a known key (its reply and has-context flag stay) or appends the
    // key for the current reply; gives the reply the report counts for.
    std::string upsert(const provider::parsed::Usage& report, std::string_view reply_id);
    // The counts summed over the reply's entries; context from the last of them (in list order)
    // that has one, else 0.
    types::TokenUsage reply_usage(std::string_view reply_id) const;
    const std::vector<UsageEntry>& entries() const { return entries_; }

private:
    struct Totals {
        std::uint64_t input = 0;
        std::uint64_t cacheRead = 0;
        std::uint64_t cacheWrite = 0;
        std::uint64_t output = 0;
        std::optional<std::size_t> context_entry;
    };
    std::vector<UsageEntry> entries_;
    std::unordered_map<std::string, std::size_t> by_key_;
    std::unordered_map<std::string, Totals> by_reply_;
};

inline std::string upsert_entry(UsageEntries& entries, const provider::parsed::Usage& report,
                                std::string_view reply_id) {
    return entries.upsert(report, reply_id);
}

// Merges the windows into the kind's cached snapshot under the lock: a window with a known label
// replaces it in place, others are appended, unreported ones stay. The entry counts as fresh from
// the agent; a kind without one starts with the Claude plan and nothing else.
void store_rate_limits(system::RankedMutex& lock, usage::cache::UsageCache& cache, types::AgentKind kind,
                       const std::vector<types::UsageWindow>& windows);

}  // namespace morvellan_server::orchestration::output::ingest
