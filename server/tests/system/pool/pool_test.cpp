#include "system/pool/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/result_assert.h"

namespace morvellan_server::system::pool {
namespace {

// Waits until `count` arrivals; a guard against a hang, not a measure of time.
class Gate {
public:
    void arrive() {
        std::lock_guard lock(mutex_);
        ++arrived_;
        cv_.notify_all();
    }
    bool wait_for(int count) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return arrived_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int arrived_ = 0;
};

TEST(BlockingPool, GrowsSoThatJobsWaitingOnEachOtherAllRun) {
    // Each job waits until all have started: only a pool that grows to 16 workers gets there.
    constexpr int kJobs = 16;
    Gate started, finished;
    {
        BlockingPool pool;
        for (int i = 0; i < kJobs; ++i) {
            MV_EXPECT_OK(pool.submit([&] {
                started.arrive();
                started.wait_for(kJobs);
                finished.arrive();
            }));
        }
        ASSERT_TRUE(finished.wait_for(kJobs));
        EXPECT_GE(pool.workers(), static_cast<std::size_t>(kJobs));
    }
}

TEST(BlockingPool, TwoSubmittersAtOnceRunEveryJobOnceWithinTheCap) {
    std::atomic<int> runs{0};
    std::vector<std::atomic<int>> seen(2000);
    {
        BlockingPool pool(Options{.max_workers = 3});
        auto submit_half = [&](int from) {
            for (int i = from; i < from + 1000; ++i) {
                MV_ASSERT_OK(pool.submit([&, i] {
                    seen[i].fetch_add(1);
                    runs.fetch_add(1);
                }));
            }
        };
        std::thread a(submit_half, 0), b(submit_half, 1000);
        a.join();
        b.join();
        EXPECT_LE(pool.workers(), 3u);
    }  // the destructor runs what is still queued
    EXPECT_EQ(runs.load(), 2000);
    for (auto& s : seen) ASSERT_EQ(s.load(), 1);
}

TEST(BlockingPool, AThrowingJobIsLoggedAndItsWorkerGoesOn) {
    morvellan_test::LogCapture log;
    Gate done;
    {
        BlockingPool pool(Options{.max_workers = 1});
        MV_ASSERT_OK(pool.submit([] { throw std::runtime_error("boom"); }));
        MV_ASSERT_OK(pool.submit([&] { done.arrive(); }));
        ASSERT_TRUE(done.wait_for(1));
    }
    EXPECT_NE(log.text().find("a job on the blocking pool threw: boom"), std::string::npos) << log.text();
}

TEST(BlockingPool, IdleWorkersEndAndTheNextJobStartsAnother) {
    BlockingPool pool(Options{.keep_alive = std::chrono::milliseconds(1)});
    Gate first, second;
    MV_ASSERT_OK(pool.submit([&] { first.arrive(); }));
    ASSERT_TRUE(first.wait_for(1));
    for (int i = 0; i < 30000 && pool.workers() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(pool.workers(), 0u);
    MV_ASSERT_OK(pool.submit([&] { second.arrive(); }));
    EXPECT_TRUE(second.wait_for(1));
}

TEST(BlockingPool, ShutdownRunsWhatIsQueuedThenRefusesNewJobs) {
    std::atomic<int> runs{0};
    Gate release;
    BlockingPool pool(Options{.max_workers = 1});
    // The first job holds the only worker, so the rest wait in the queue when shutdown begins.
    MV_ASSERT_OK(pool.submit([&] {
        release.wait_for(1);
        runs.fetch_add(1);
    }));
    for (int i = 0; i < 10; ++i) MV_ASSERT_OK(pool.submit([&] { runs.fetch_add(1); }));
    std::thread closer([&] { pool.shutdown(); });
    // A submitter racing the shutdown either gets its job run or is told so.
    std::atomic<int> accepted{0};
    std::thread racer([&] {
        for (int i = 0; i < 100; ++i) {
            if (pool.submit([&] { runs.fetch_add(1); })) accepted.fetch_add(1);
        }
    });
    racer.join();
    release.arrive();
    closer.join();
    EXPECT_EQ(runs.load(), 11 + accepted.load());
    EXPECT_EQ(pool.workers(), 0u);
    Status late = pool.submit([&] { runs.fetch_add(1); });
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "The blocking pool is shutting down");
    pool.shutdown();  // a second time does nothing
    EXPECT_EQ(runs.load(), 11 + accepted.load());
}

TEST(BlockingPool, AJobOwnsWhatItCapturesAndReleasesItOnTheWorker) {
    auto owned = std::make_shared<int>(7);
    std::weak_ptr<int> watch = owned;
    Gate done;
    {
        BlockingPool pool;
        MV_ASSERT_OK(pool.submit([p = std::move(owned), &done] { done.arrive(); }));
        ASSERT_TRUE(done.wait_for(1));
    }
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace morvellan_server::system::pool
