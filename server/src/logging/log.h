// The application's own log, "main.log" in the launch folder: one line per record, the local
// time, the level word in brackets and the message, scrubbed like every other log line.
//
//     logging::warn("morvellan_server::system::fs", "could not read " + path);   // text built always
//     MV_LOG_WARN("morvellan_server::system::fs", "could not read " + path);     // built only when on
//
// A call is one byte read when the level is off; otherwise the record is handed to the log's
// writer thread, so no caller ever waits on the disk. Records before the log is started are
// dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "logging/level.h"

namespace morvellan_server::logging {

namespace detail {
// The level records pass: the `app` level once the log is started, off before.
extern std::atomic<std::uint8_t> app_gate;
void submit(LogLevel level, std::string_view target, std::string_view text);
}  // namespace detail

inline bool enabled(LogLevel level) {
    return admits(static_cast<LogLevel>(detail::app_gate.load(std::memory_order_relaxed)), level);
}

// `target` names the module ("morvellan_server::persistence::store").
inline void log(LogLevel level, std::string_view target, std::string_view text) {
    if (enabled(level)) detail::submit(level, target, text);
}
inline void error(std::string_view target, std::string_view text) { log(LogLevel::Error, target, text); }
inline void warn(std::string_view target, std::string_view text) { log(LogLevel::Warning, target, text); }
inline void info(std::string_view target, std::string_view text) { log(LogLevel::Info, target, text); }
inline void debug(std::string_view target, std::string_view text) { log(LogLevel::Debug, target, text); }
inline void trace(std::string_view target, std::string_view text) { log(LogLevel::Trace, target, text); }

}  // namespace morvellan_server::logging

// Same as logging::log, but `text` is evaluated only when the level is on.
#define MV_LOG(level, target, text)                                                 \
    do {                                                                            \
        if (::morvellan_server::logging::enabled(level)) {                          \
            ::morvellan_server::logging::detail::submit((level), (target), (text)); \
        }                                                                           \
    } while (0)
#define MV_LOG_ERROR(target, text) MV_LOG(::morvellan_server::logging::LogLevel::Error, target, text)
#define MV_LOG_WARN(target, text) MV_LOG(::morvellan_server::logging::LogLevel::Warning, target, text)
#define MV_LOG_INFO(target, text) MV_LOG(::morvellan_server::logging::LogLevel::Info, target, text)
#define MV_LOG_DEBUG(target, text) MV_LOG(::morvellan_server::logging::LogLevel::Debug, target, text)
#define MV_LOG_TRACE(target, text) MV_LOG(::morvellan_server::logging::LogLevel::Trace, target, text)
