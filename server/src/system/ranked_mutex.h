// A mutex that knows its place in the backend's lock order. In debug builds each thread keeps the
// ranks it holds, and taking a lock whose rank is not above every rank held aborts, so the test
// suite checks the order on every path it runs; release builds keep a plain mutex.
#pragma once

#include <cstdint>
#include <mutex>

namespace morvellan_server::system {

// Lowest first: a lock may be taken only while every lock held ranks below it. The turn
// registry's header says why the turn code's locks stand in this order. `Leaf` locks are taken
// last and alone; `Unranked` locks are not checked.
enum class LockRank : std::uint8_t {
    Unranked = 0,
    Store,
    TurnMap,
    StartSets,
    Queued,
    AgentTurnId,
    Stdin,
    Steering,
    Leaf,
};

class RankedMutex {
public:
    explicit RankedMutex(LockRank rank = LockRank::Unranked) noexcept
#ifndef NDEBUG
        : rank_(rank)
#endif
    {
        (void)rank;
    }
    RankedMutex(const RankedMutex&) = delete;
    RankedMutex& operator=(const RankedMutex&) = delete;

    void lock();
    void unlock();
    bool try_lock();

private:
    std::mutex mutex_;
#ifndef NDEBUG
    LockRank rank_;
#endif
};

#ifdef NDEBUG
inline void RankedMutex::lock() { mutex_.lock(); }
inline void RankedMutex::unlock() { mutex_.unlock(); }
inline bool RankedMutex::try_lock() { return mutex_.try_lock(); }
#endif

}  // namespace morvellan_server::system
