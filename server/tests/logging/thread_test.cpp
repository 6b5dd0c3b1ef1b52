#include "logging/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/result_assert.h"

namespace morvellan_server::logging {
namespace {

constexpr std::string_view kTarget = "morvellan_server::test";

std::string own_name() {
    char name[64] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    return name;
}

TEST(NamedThread, TakesItsNameCutToWhatLinuxKeeps) {
    const struct {
        const char* given;
        const char* shown;
    } cases[] = {
        {"title", "title"},
        {"agent-interrupt", "agent-interrupt"},  // 15 bytes: all of it
        {"terminal-monitor", "terminal-monito"},
        {"turn-interrupt-hooks", "turn-interrupt-"},
    };
    for (const auto& c : cases) {
        std::string seen;
        spawn_joinable(c.given, kTarget, [&] { seen = own_name(); }).join();
        EXPECT_EQ(seen, c.shown) << c.given;
    }
}

TEST(NamedThread, AnEscapingExceptionIsLoggedAndEndsThatThreadOnly) {
    morvellan_test::LogCapture log;
    spawn_joinable("thrower", kTarget, [] { throw std::runtime_error("boom"); }).join();
    spawn_joinable("odd-thrower", kTarget, [] { throw 7; }).join();
    MV_ASSERT_OK_AND_ASSIGN(std::thread started, start_thread("after", kTarget, [] {}));
    started.join();
    EXPECT_EQ(log.take(),
              "[error] morvellan_server::test: thrower thread failed: boom\n"
              "[error] morvellan_server::test: odd-thrower thread failed\n");
}

TEST(NamedThread, ManyStartersAtOnceEachThreadItsOwnName) {
    constexpr int kThreads = 32;
    // Shared with the detached threads, which may still be ending when the test returns.
    struct Seen {
        std::mutex lock;
        std::condition_variable changed;
        std::vector<std::string> names = std::vector<std::string>(kThreads);
        int count = 0;
    };
    auto seen = std::make_shared<Seen>();
    auto note = [seen](int i) {
        std::lock_guard hold(seen->lock);
        seen->names[i] = own_name();
        ++seen->count;
        seen->changed.notify_all();
    };
    std::vector<std::thread> starters;
    for (int i = 0; i < kThreads; ++i) {
        starters.emplace_back([note, i] {
            const std::string name = "worker-" + std::to_string(i);
            if (i % 2 == 0) {
                spawn_detached(name, kTarget, [note, i] { note(i); });
                return;
            }
            auto thread = start_thread(name, kTarget, [note, i] { note(i); });
            ASSERT_TRUE(thread) << thread.error();
            thread->join();
        });
    }
    for (auto& starter : starters) starter.join();
    std::unique_lock hold(seen->lock);
    ASSERT_TRUE(seen->changed.wait_for(hold, std::chrono::minutes(2), [&] { return seen->count == kThreads; }));
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(seen->names[i], "worker-" + std::to_string(i));
}

}  // namespace
}  // namespace morvellan_server::logging
