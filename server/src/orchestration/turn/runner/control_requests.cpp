#include "orchestration/turn/runner/control_requests.h"

#include <mutex>
#include <optional>
#include <utility>

namespace morvellan_server::orchestration::turn::runner {

std::future<void> ControlRequests::await(std::string request_id) {
    std::promise<void> slot;
    std::future<void> answer = slot.get_future();
    std::lock_guard lock(lock_);
    slots_.insert_or_assign(std::move(request_id), std::move(slot));
    return answer;
}

void ControlRequests::drop(std::string_view request_id) {
    std::optional<std::promise<void>> dropped;  // let go after the lock
    std::lock_guard lock(lock_);
    if (auto it = slots_.find(request_id); it != slots_.end()) {
        dropped = std::move(it->second);
        slots_.erase(it);
    }
}

void ControlRequests::answer(std::string_view request_id) {
    std::optional<std::promise<void>> waiting;
    {
        std::lock_guard lock(lock_);
        auto it = slots_.find(request_id);
        if (it == slots_.end()) return;
        waiting = std::move(it->second);
        slots_.erase(it);
    }
    waiting->set_value();
}

}  // namespace morvellan_server::orchestration::turn::runner
