#include "system/host/command_path.h"

#include <cstdlib>
#include <set>

#include "system/host/login_env.h"

namespace morvellan_server::system::host {

std::string merge_path_lists(std::optional<std::string_view> login_path, std::optional<std::string_view> own_path) {
    std::string merged;
    std::set<std::string_view, std::less<>> seen;
    for (const auto& list : {login_path, own_path}) {
        if (!list) continue;
        std::string_view rest = *list;
        while (true) {
            const std::size_t colon = rest.find(':');
            const std::string_view entry = rest.substr(0, colon);
            if (!entry.empty() && seen.insert(entry).second) {
                if (!merged.empty()) merged += ':';
                merged.append(entry);
            }
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    return merged;
}

std::optional<std::string> PathCache::get(Clock::time_point now,
                                          const std::function<std::optional<std::string>()>& compute) {
    std::lock_guard lock(mutex_);
    if (computed_at_ && std::chrono::duration_cast<std::chrono::seconds>(now - *computed_at_).count() <= 2) {
        return value_;
    }
    value_ = compute();
    computed_at_ = now;
    return value_;
}

std::optional<std::string> command_path() {
    static PathCache cache;
    return cache.get(PathCache::Clock::now(), []() -> std::optional<std::string> {
        std::optional<std::string> login_path;
        for (const auto& var : *system::host::login_env()) {
            if (var.name == "PATH" && !var.value.empty()) {
                login_path = var.value;
                break;
            }
        }
        const char* own_path = std::getenv("PATH");
        return merge_path_lists(login_path, own_path ? std::optional<std::string_view>(own_path) : std::nullopt);
    });
}

}  // namespace morvellan_server::system::host
