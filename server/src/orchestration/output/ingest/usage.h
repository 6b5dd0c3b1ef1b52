// The token usage of the replies of one agent process, from the agent's keyed reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "provider/parsed/parsed_event.h"
#include "types/turn_usage.h"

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

}  // namespace morvellan_server::orchestration::output::ingest
