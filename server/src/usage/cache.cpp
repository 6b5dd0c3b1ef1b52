#include "usage/cache.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "usage/plan.h"

namespace morvellan_server::usage::cache {

namespace {

using Clock = std::chrono::steady_clock;

// Whole seconds since `then`, truncated; an instant ahead counts as 0.
std::chrono::seconds age(Clock::time_point now, Clock::time_point then) {
    if (then >= now) return std::chrono::seconds(0);
    return std::chrono::duration_cast<std::chrono::seconds>(now - then);
}

bool serve_cached(const CacheEntry& entry, bool refresh, Clock::time_point start) {
    if (!refresh) return true;
    const bool backing_off = entry.backoff_until && start < *entry.backoff_until;
    const std::chrono::seconds old = age(start, entry.cached_at);
    const bool reported = entry.from_agent_output && old < kReportedHold;
    return backing_off || old < kRefreshAge || reported;
}

}  // namespace

types::UsageSnapshot usage_for_kind(system::RankedMutex& lock, UsageCache& cache, types::AgentKind kind, bool refresh,
                                    const Clocks& clocks, const ReadKind& read) {
    const Clock::time_point start = clocks.monotonic();
    {
        std::lock_guard guard(lock);
        if (auto found = cache.find(kind); found != cache.end() && serve_cached(found->second, refresh, start))
            return found->second.snapshot;
    }
    Reading result = read(types::UsageSnapshot{.kind = kind});

    std::lock_guard guard(lock);
    const auto found = cache.find(kind);
    if (found != cache.end() && found->second.from_agent_output && found->second.cached_at > start)
        return found->second.snapshot;
    CacheEntry entry{.cached_at = start};
    if (auto* snapshot = std::get_if<types::UsageSnapshot>(&result)) {
        entry.snapshot = std::move(*snapshot);
    } else {
        UsageFailure& failure = std::get<UsageFailure>(result);
        if (found != cache.end() && !found->second.snapshot.windows.empty())
            entry.snapshot = found->second.snapshot;
        else
            entry.snapshot = types::UsageSnapshot{.kind = kind};
        entry.snapshot.error = std::move(failure.message);
        if (!failure.retry_after) {
            entry.snapshot.retryAt.reset();
        } else {
            const std::chrono::seconds delay = std::clamp(*failure.retry_after, kRefreshAge, kLongestBackoff);
            entry.snapshot.retryAt =
                clocks.wall_ms() + static_cast<std::uint64_t>(std::chrono::milliseconds(delay).count());
            entry.backoff_until = start + delay;
        }
    }
    types::UsageSnapshot answer = entry.snapshot;
    cache.insert_or_assign(kind, std::move(entry));
    return answer;
}

void record_windows(system::RankedMutex& lock, UsageCache& cache, types::AgentKind kind,
                    const std::vector<types::UsageWindow>& windows, const Clocks& clocks) {
    std::lock_guard guard(lock);
    CacheEntry entry;
    if (auto node = cache.extract(kind)) {
        entry = std::move(node.mapped());
    } else {
        entry.snapshot.kind = kind;
        entry.snapshot.plan = claude_plan();
    }
    auto& kept = entry.snapshot.windows;
    for (const auto& window : windows) {
        auto same = std::find_if(kept.begin(), kept.end(), [&](const auto& old) { return old.label == window.label; });
        if (same != kept.end())
            *same = window;
        else
            kept.push_back(window);
    }
    entry.snapshot.error.reset();
    entry.snapshot.updatedAt = clocks.wall_ms();
    entry.cached_at = clocks.monotonic();
    entry.from_agent_output = true;
    cache.emplace(kind, std::move(entry));
}

}  // namespace morvellan_server::usage::cache
