// How much a log output writes.
#pragma once

#include <cstdint>

#include "json/codec.h"

namespace morvellan_server::settings {

// From silent to most verbose; the byte is the position.
enum class LogLevel : std::uint8_t { Off, Error, Warning, Info, Debug, Trace };
MV_JSON_ENUM(LogLevel);

// Whether an output at level `output` writes a line of level `line`.
bool admits(LogLevel output, LogLevel line);

}  // namespace morvellan_server::settings
