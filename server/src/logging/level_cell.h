// A log output's level, read and written from any thread without a lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "logging/level.h"

namespace morvellan_server::logging {

// A level read and written from any thread without a lock.
class LevelCell {
public:
    explicit LevelCell(LogLevel initial = LogLevel::Off) : byte_(static_cast<std::uint8_t>(initial)) {}
    LogLevel get() const { return static_cast<LogLevel>(byte_.load(std::memory_order_relaxed)); }
    void set(LogLevel level) { byte_.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed); }
    bool admits(LogLevel level) const { return logging::admits(get(), level); }

private:
    std::atomic<std::uint8_t> byte_;
};

}  // namespace morvellan_server::logging
