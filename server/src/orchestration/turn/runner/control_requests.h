// The control requests sent to one agent process that wait for its response, behind their own lock.
#pragma once

#include <functional>
#include <future>
#include <map>
#include <string>
#include <string_view>

#include "system/ranked_mutex.h"

namespace morvellan_server::orchestration::turn::runner {

// By request id. Its lock is a leaf, and no waiter is woken or let go under it.
class ControlRequests {
public:
    ControlRequests() = default;
    ControlRequests(const ControlRequests&) = delete;
    ControlRequests& operator=(const ControlRequests&) = delete;

    // A slot for the answer, registered under the id (replacing one there).
    std::future<void> await(std::string request_id);
    // The slot leaves unanswered: its request was never written.
    void drop(std::string_view request_id);
    // Wakes the waiter, if one waits under the id.
    void answer(std::string_view request_id);

private:
    system::RankedMutex lock_{system::LockRank::Leaf};
    std::map<std::string, std::promise<void>, std::less<>> slots_;
};

}  // namespace morvellan_server::orchestration::turn::runner
