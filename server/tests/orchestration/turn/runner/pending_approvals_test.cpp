#include "orchestration/turn/runner/pending_approvals.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace morvellan_server::orchestration::turn::runner {
namespace {

TEST(PendingApprovals, AddReplacesTakeTakesOut) {
    PendingApprovals pending;
    pending.add("a", {.message_id = "r1"});
    pending.add("b", {.message_id = "r2"});
    pending.add("a", {.message_id = "r3"});
    EXPECT_EQ(pending.copy().size(), 2u);
    const auto a = pending.take("a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->message_id, "r3");
    EXPECT_FALSE(pending.take("a"));
    const ApprovalMap all = pending.take_all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all.begin()->second.message_id, "r2");
    EXPECT_TRUE(pending.copy().empty());
}

// An adder and a taker at once: each card is taken once.
TEST(PendingApprovals, ThreadsAtOnceTakeEachCardOnce) {
    PendingApprovals pending;
    constexpr int kCards = 1000;
    std::vector<std::string> taken;
    std::thread adder([&] {
        for (int i = 0; i < kCards; ++i) pending.add(std::to_string(i), {});
    });
    std::thread taker([&] {
        for (int i = 0; i < kCards; ++i) {
            if (pending.take(std::to_string(i))) taken.push_back(std::to_string(i));
            (void)pending.copy();
        }
    });
    adder.join();
    taker.join();
    EXPECT_EQ(taken.size() + pending.take_all().size(), std::size_t{kCards});
}

}  // namespace
}  // namespace morvellan_server::orchestration::turn::runner
