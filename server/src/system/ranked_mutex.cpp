#include "system/ranked_mutex.h"

#ifndef NDEBUG
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>
#endif

namespace morvellan_server::system {

#ifndef NDEBUG
namespace {

// The ranks this thread holds, in the order it took them (so each above the one before).
std::vector<LockRank>& held() {
    thread_local std::vector<LockRank> ranks;
    return ranks;
}

void check_order(LockRank rank) {
    if (rank == LockRank::Unranked) return;
    const auto& ranks = held();
    if (ranks.empty() || ranks.back() < rank) return;
    std::fprintf(stderr, "lock order violated: taking a lock of rank %d while holding one of rank %d\n",
                 static_cast<int>(rank), static_cast<int>(ranks.back()));
    std::abort();
}

void note_taken(LockRank rank) {
    if (rank != LockRank::Unranked) held().push_back(rank);
}

void note_released(LockRank rank) {
    if (rank == LockRank::Unranked) return;
    auto& ranks = held();
    // A unique_lock may let go of an outer lock first.
    if (auto it = std::find(ranks.rbegin(), ranks.rend(), rank); it != ranks.rend()) ranks.erase(std::next(it).base());
}

}  // namespace

void RankedMutex::lock() {
    check_order(rank_);
    mutex_.lock();
    note_taken(rank_);
}

void RankedMutex::unlock() {
    note_released(rank_);
    mutex_.unlock();
}

bool RankedMutex::try_lock() {
    check_order(rank_);
    if (!mutex_.try_lock()) return false;
    note_taken(rank_);
    return true;
}
#endif

}  // namespace morvellan_server::system
