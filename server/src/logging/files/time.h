// The time form of every log line: local time to the millisecond.
#pragma once

#include <cstdint>
#include <string>

namespace morvellan_server::logging::files {

// "2025-01-02 03:04:05.678" in the local time zone; a time no date can hold gives the current time.
std::string format_log_time(std::uint64_t millis);

// The current time in that form.
std::string format_now();

}  // namespace morvellan_server::logging::files
