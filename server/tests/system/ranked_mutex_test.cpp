#include "system/ranked_mutex.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace morvellan_server::system {
namespace {

TEST(RankedMutex, LocksInOrderAndLetsGoInAnyOrder) {
    RankedMutex map(LockRank::TurnMap), queued(LockRank::Queued), stdin(LockRank::Stdin), leaf(LockRank::Leaf);
    RankedMutex unranked;
    {
        std::unique_lock outer(map);
        std::lock_guard a(queued);
        std::lock_guard b(stdin);
        // An outer lock let go first: what is still held decides.
        outer.unlock();
        std::lock_guard c(leaf);
        std::lock_guard d(unranked);
    }
    // Everything was let go: the lowest rank may be taken again, and by another thread at once.
    std::lock_guard again(map);
    std::thread other([&] {
        std::lock_guard mine(queued);
        EXPECT_TRUE(leaf.try_lock());
        leaf.unlock();
    });
    other.join();
}

#ifdef NDEBUG
TEST(RankedMutex, TheOrderIsCheckedInDebugBuildsOnly) { GTEST_SKIP() << "release build: plain mutexes"; }
#else
TEST(RankedMutexDeathTest, TakingALockOutOfOrderAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        LockRank held;
        LockRank taken;
    } cases[] = {
        {"stdin then queued", LockRank::Stdin, LockRank::Queued},
        {"steering then the map", LockRank::Steering, LockRank::TurnMap},
        {"a leaf then the store", LockRank::Leaf, LockRank::Store},
        {"two leaves at once", LockRank::Leaf, LockRank::Leaf},
        {"the map twice", LockRank::TurnMap, LockRank::TurnMap},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto nest = [&] {
            RankedMutex first(c.held);
            RankedMutex second(c.taken);
            std::lock_guard a(first);
            std::lock_guard b(second);
        };
        EXPECT_DEATH(nest(), "lock order violated");
    }
}
#endif

}  // namespace
}  // namespace morvellan_server::system
