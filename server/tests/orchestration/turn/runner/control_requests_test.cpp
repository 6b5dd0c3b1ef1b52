#include "orchestration/turn/runner/control_requests.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace morvellan_server::orchestration::turn::runner {
namespace {

bool ready(std::future<void>& answer) { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

// True when the waiter was woken by an answer, false when its slot left unanswered.
bool answered(std::future<void>& answer) {
    try {
        answer.get();
        return true;
    } catch (const std::future_error&) {
        return false;
    }
}

TEST(ControlRequests, AnAnswerWakesOnlyItsWaiter) {
    ControlRequests requests;
    auto first = requests.await("r1");
    auto second = requests.await("r2");
    requests.answer("other");
    EXPECT_FALSE(ready(first));
    requests.answer("r1");
    ASSERT_TRUE(ready(first));
    EXPECT_TRUE(answered(first));
    EXPECT_FALSE(ready(second));
    requests.answer("r1");  // taken already: nothing happens
    requests.drop("r2");
    ASSERT_TRUE(ready(second));
    EXPECT_FALSE(answered(second));
}

TEST(ControlRequests, ASecondSlotUnderAnIdReplacesTheFirst) {
    ControlRequests requests;
    auto first = requests.await("r1");
    auto second = requests.await("r1");
    ASSERT_TRUE(ready(first));
    EXPECT_FALSE(answered(first));
    requests.answer("r1");
    EXPECT_TRUE(answered(second));
}

// The reader answers while the request's writer waits: the waiter wakes.
TEST(ControlRequests, AnAnswerFromAnotherThreadWakesTheWaiter) {
    ControlRequests requests;
    for (int round = 0; round < 100; ++round) {
        const std::string id = "r" + std::to_string(round);
        auto answer = requests.await(id);
        std::thread reader([&] { requests.answer(id); });
        EXPECT_TRUE(answered(answer));
        reader.join();
    }
}

}  // namespace
}  // namespace morvellan_server::orchestration::turn::runner
