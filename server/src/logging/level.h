// Log levels, shared by every log output and every log line.
#pragma once

#include <cstdint>
#include <string_view>

#include "json/declare.h"

namespace morvellan_server::logging {

// Stored as one byte, silent to most verbose; the settings hold one per log output.
enum class LogLevel : std::uint8_t { Off = 0, Error = 1, Warning = 2, Info = 3, Debug = 4, Trace = 5 };
MV_JSON_ENUM(LogLevel);

// "off", "error", "warning", "info", "debug", "trace".
std::string_view level_word(LogLevel level);

// Whether an output at `max` takes a line at `level`.
constexpr bool admits(LogLevel max, LogLevel level) {
    return level != LogLevel::Off && static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(max);
}

}  // namespace morvellan_server::logging
