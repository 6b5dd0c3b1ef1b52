// The bytes of long lines that the greps running at once in this process may hold between them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>

namespace morvellan_server::harness::tools::search::detail {

class LineBudget {
public:
    explicit LineBudget(std::size_t limit) : limit_(limit) {}

    // A search starts; its ticket orders it among the searches running.
    std::uint64_t enter();
    // The search ends; it gave back what it took.
    void leave(std::uint64_t ticket);

    // Takes `bytes` more for the search. Waits while they do not fit beside what all searches
    // hold, except in the earliest search still running, which never waits: so no two searches
    // wait on each other, and only that one can pass the limit, by the line it holds.
    void take(std::uint64_t ticket, std::size_t bytes);
    void give_back(std::size_t bytes);

    // Tests shrink it.
    void set_limit(std::size_t limit);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t limit_;
    std::size_t held_ = 0;
    std::uint64_t next_ticket_ = 0;
    std::set<std::uint64_t> running_;
};

// The one budget of the process: the read-only tool calls of one reply run in it side by side.
inline constexpr std::size_t kSharedLineBudget = std::size_t{256} << 20;
LineBudget& shared_line_budget();

}  // namespace morvellan_server::harness::tools::search::detail
