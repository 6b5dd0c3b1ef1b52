#include "orchestration/output/ingest/usage.h"

#include <utility>

namespace morvellan_server::orchestration::output::ingest {

std::string UsageEntries::upsert(const provider::parsed::Usage& report, std::string_view reply_id) {
    if (auto found = by_key_.find(report.key); found != by_key_.end()) {
        UsageEntry& entry = entries_[found->second];
        Totals& totals = by_reply_[entry.reply_id];
        // Unsigned arithmetic wraps both ways, so the totals stay the sums of the entries.
        totals.input += report.input - entry.input;
        totals.cacheRead += report.cacheRead - entry.cacheRead;
        totals.cacheWrite += report.cacheWrite - entry.cacheWrite;
        totals.output += report.output - entry.output;
        entry.input = report.input;
        entry.cacheRead = report.cacheRead;
        entry.cacheWrite = report.cacheWrite;
        entry.output = report.output;
        entry.context = report.context;
        return entry.reply_id;
    }
    const std::size_t at = entries_.size();
    entries_.push_back({.key = report.key,
                        .reply_id = std::string(reply_id),
                        .input = report.input,
                        .cacheRead = report.cacheRead,
                        .cacheWrite = report.cacheWrite,
                        .output = report.output,
                        .context = report.context,
                        .has_context = report.main});
    by_key_.emplace(report.key, at);
    Totals& totals = by_reply_[std::string(reply_id)];
    totals.input += report.input;
    totals.cacheRead += report.cacheRead;
    totals.cacheWrite += report.cacheWrite;
    totals.output += report.output;
    if (report.main) totals.context_entry = at;
    return std::string(reply_id);
}

types::TokenUsage UsageEntries::reply_usage(std::string_view reply_id) const {
    const auto found = by_reply_.find(std::string(reply_id));
    if (found == by_reply_.end()) return {};
    const Totals& totals = found->second;
    return {.input = totals.input,
            .cacheRead = totals.cacheRead,
            .cacheWrite = totals.cacheWrite,
            .output = totals.output,
            .context = totals.context_entry ? entries_[*totals.context_entry].context : 0};
}

}  // namespace morvellan_server::orchestration::output::ingest
