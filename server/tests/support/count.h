// A count that threads raise and a test waits on, with a bound as a hang guard.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace morvellan_test {

class Count {
public:
    void raise() {
        std::lock_guard lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    // True once the count reached `count`; false when the limit passed first.
    bool wait_for(int count, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return count_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

}  // namespace morvellan_test
