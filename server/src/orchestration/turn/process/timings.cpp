#include "orchestration/turn/process/timings.h"

#include <mutex>

namespace morvellan_server::orchestration::turn::process {
namespace {

std::mutex& timings_lock() {
    static std::mutex lock;
    return lock;
}

Timings& current() {
    static Timings values;
    return values;
}

}  // namespace

Timings timings() {
    std::lock_guard lock(timings_lock());
    return current();
}

ScopedTimings::ScopedTimings(const Timings& values) {
    std::lock_guard lock(timings_lock());
    saved_ = current();
    current() = values;
}

ScopedTimings::~ScopedTimings() {
    std::lock_guard lock(timings_lock());
    current() = saved_;
}

}  // namespace morvellan_server::orchestration::turn::process
