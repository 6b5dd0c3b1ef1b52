#include "system/pool/pool.h"

#include <exception>

#include "logging/log.h"
#include "logging/thread.h"

namespace morvellan_server::system::pool {

namespace {

constexpr std::string_view kLogTarget = "morvellan_server::system::pool";

void join_all(std::vector<std::thread>& threads) {
    for (auto& t : threads) {
        if (t.joinable()) t.join();
    }
    threads.clear();
}

}  // namespace

BlockingPool::BlockingPool(Options options) : options_(options) {
    if (options_.max_workers == 0) options_.max_workers = 1;
}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::shutdown() {
    std::vector<std::thread> done;
    {
        std::unique_lock lock(mutex_);
        stopping_ = true;
        ready_.notify_all();
        ended_.wait(lock, [&] { return workers_ == 0; });
        done.swap(finished_);
    }
    join_all(done);
}

Status BlockingPool::start_worker() {
    const std::size_t number = ++started_;
    auto started = logging::start_thread("blocking-" + std::to_string(number % 100000), kLogTarget, [this] { work(); });
    if (!started) return fail("Could not start a worker thread: " + started.error());
    threads_.emplace(started->get_id(), std::move(*started));
    ++workers_;
    return {};
}

Status BlockingPool::submit(Job job) {
    std::vector<std::thread> done;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return fail("The blocking pool is shutting down");
        done.swap(finished_);
        queue_.push_back(std::move(job));
        // Each queued job needs a waiting worker of its own; otherwise the pool grows.
        if (idle_ >= queue_.size()) {
            ready_.notify_one();
        } else if (workers_ < options_.max_workers) {
            if (Status started = start_worker(); !started) {
                if (workers_ == 0) {
                    queue_.pop_back();
                    return started;
                }
                logging::warn(kLogTarget, started.error() + "; the job waits for a busy worker");
            }
        }
    }
    join_all(done);
    return {};
}

std::size_t BlockingPool::workers() const {
    std::lock_guard lock(mutex_);
    return workers_;
}

void BlockingPool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!queue_.empty()) {
            Job job = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            try {
                job();
            } catch (const std::exception& e) {
                logging::error(kLogTarget, std::string("a job on the blocking pool threw: ") + e.what());
            } catch (...) {
                logging::error(kLogTarget, "a job on the blocking pool threw");
            }
            // The job's captures are released here, off the lock.
            job = Job();
            lock.lock();
            continue;
        }
        if (stopping_) break;
        ++idle_;
        const bool woken = ready_.wait_for(lock, options_.keep_alive, [&] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (!woken) break;
    }
    // Hand this thread's handle to whoever joins next; nothing of the pool is touched after the lock.
    auto self = threads_.find(std::this_thread::get_id());
    if (self != threads_.end()) {
        finished_.push_back(std::move(self->second));
        threads_.erase(self);
    }
    --workers_;
    ended_.notify_all();
}

BlockingPool& shared_pool() {
    static BlockingPool* pool = new BlockingPool();
    return *pool;
}

}  // namespace morvellan_server::system::pool
