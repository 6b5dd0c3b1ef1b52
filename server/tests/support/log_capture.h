// Collects what the code under test logs, one "[level] target: text" line per record.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "logging/app_log.h"
#include "logging/log.h"

namespace morvellan_test {

class LogCapture {
public:
    LogCapture() {
        morvellan_server::logging::set_observer(
            [this](morvellan_server::logging::LogLevel level, std::string_view target, std::string_view text) {
                std::lock_guard lock(mutex_);
                lines_ += "[";
                lines_ += morvellan_server::logging::level_word(level);
                lines_ += "] ";
                lines_ += target;
                lines_ += ": ";
                lines_ += text;
                lines_ += "\n";
                changed_.notify_all();
            });
    }
    ~LogCapture() { morvellan_server::logging::set_observer(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything logged so far; the capture goes on.
    std::string text() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Everything logged since the last take.
    std::string take() {
        std::lock_guard lock(mutex_);
        return std::exchange(lines_, {});
    }

    // True once the text holds `needle`; false when the limit passed first.
    bool wait_for(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return lines_.find(needle) != std::string::npos; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string lines_;
};

}  // namespace morvellan_test
