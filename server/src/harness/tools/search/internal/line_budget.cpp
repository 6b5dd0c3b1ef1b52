#include "harness/tools/search/internal/line_budget.h"

namespace morvellan_server::harness::tools::search::detail {

std::uint64_t LineBudget::enter() {
    std::lock_guard lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    running_.insert(ticket);
    return ticket;
}

void LineBudget::leave(std::uint64_t ticket) {
    std::lock_guard lock(mutex_);
    running_.erase(ticket);
    changed_.notify_all();
}

void LineBudget::take(std::uint64_t ticket, std::size_t bytes) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return held_ + bytes <= limit_ || *running_.begin() == ticket; });
    held_ += bytes;
}

void LineBudget::give_back(std::size_t bytes) {
    if (bytes == 0) return;
    std::lock_guard lock(mutex_);
    held_ -= bytes;
    changed_.notify_all();
}

void LineBudget::set_limit(std::size_t limit) {
    std::lock_guard lock(mutex_);
    limit_ = limit;
    changed_.notify_all();
}

LineBudget& shared_line_budget() {
    static LineBudget budget(kSharedLineBudget);
    return budget;
}

}  // namespace morvellan_server::harness::tools::search::detail
