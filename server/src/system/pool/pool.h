// The blocking pool: worker threads for work that waits (the disk, child processes, the network).
// It grows on demand: a job that finds no idle worker starts a new one, up to a cap; a worker idle
// for a while ends. Workers are named "blocking-N".
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "result.h"

namespace morvellan_server::system::pool {

// A move-only job: what it captures it owns.
class Job {
public:
    Job() = default;
    template <class F>
    requires(!std::is_same_v<std::decay_t<F>, Job> && std::is_invocable_r_v<void, std::decay_t<F>&>) Job(F&& f)
        : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}

    explicit operator bool() const { return impl_ != nullptr; }
    void operator()() { impl_->run(); }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void run() = 0;
    };
    template <class F>
    struct Impl final : Base {
        explicit Impl(F&& f) : f(std::move(f)) {}
        explicit Impl(const F& f) : f(f) {}
        void run() override { f(); }
        F f;
    };
    std::unique_ptr<Base> impl_;
};

struct Options {
    std::size_t max_workers = 512;
    std::chrono::milliseconds keep_alive{10'000};
};

class BlockingPool {
public:
    explicit BlockingPool(Options options = {});
    // Shuts down.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Queues the job and returns at once. Fails only when no worker can take it: the pool is
    // ending, or it has no worker and a new one cannot be started. A job that throws is logged
    // and its worker goes on.
    Status submit(Job job);

    // Refuses later jobs, runs every job already queued, then joins every worker. Safe to call
    // twice and from several threads; never from a job of this pool.
    void shutdown();

    // Workers alive now, busy or idle.
    std::size_t workers() const;

private:
    void work();
    Status start_worker();  // with the lock held

    Options options_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable ended_;
    std::deque<Job> queue_;
    std::size_t idle_ = 0;
    std::size_t workers_ = 0;
    std::size_t started_ = 0;
    bool stopping_ = false;
    std::map<std::thread::id, std::thread> threads_;
    std::vector<std::thread> finished_;
};

// The process-wide pool; it lives until the process ends.
BlockingPool& shared_pool();

}  // namespace morvellan_server::system::pool
