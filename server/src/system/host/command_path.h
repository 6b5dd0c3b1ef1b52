// The PATH that launched programs get: the login shell's PATH followed by the application's own,
// without repeated entries, reused for just under 3 seconds.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace morvellan_server::system::host {

std::optional<std::string> command_path();

// The merge itself: entries of the first list, then of the second, split on ":", empty entries
// and exact repeats of an earlier entry dropped, joined with ":".
std::string merge_path_lists(std::optional<std::string_view> login_path, std::optional<std::string_view> own_path);

// A computed value that is handed out again while the whole seconds since its computation are
// at most 2. The lock is held during the computation, so concurrent callers share one.
class PathCache {
public:
    using Clock = std::chrono::steady_clock;
    std::optional<std::string> get(Clock::time_point now, const std::function<std::optional<std::string>()>& compute);

private:
    std::mutex mutex_;
    std::optional<Clock::time_point> computed_at_;
    std::optional<std::string> value_;
};

}  // namespace morvellan_server::system::host
