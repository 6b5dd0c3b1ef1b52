// The calls a shell has handed to the table and not seen answered. A shell waits for them before
// its exit path, so that a turn a task is starting is registered, and then stopped, before the
// process ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace morvellan::command_table {

// How long an exit waits for a task that never answers.
inline constexpr std::chrono::seconds kAnswerWait{30};

class Pending {
public:
    void add() {
        std::lock_guard lock(mutex_);
        ++count_;
    }
    void done() {
        {
            std::lock_guard lock(mutex_);
            --count_;
        }
        idle_.notify_all();
    }
    // Returns once every call is answered, or after `limit`.
    void wait_idle(std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        idle_.wait_for(lock, limit, [&] { return count_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t count_ = 0;
};

}  // namespace morvellan::command_table
