#include "logging/files/time.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>

#include "logging/files/entry.h"
#include "system/time.h"

namespace morvellan_server::logging::files {

namespace {

bool local_parts(std::uint64_t millis, std::tm& out) {
    const std::uint64_t seconds = millis / 1000;
    if (seconds > static_cast<std::uint64_t>(std::numeric_limits<std::time_t>::max())) return false;
    const std::time_t t = static_cast<std::time_t>(seconds);
    // Four-digit years only, so every line's time has the same width.
    return localtime_r(&t, &out) != nullptr && out.tm_year + 1900 >= 0 && out.tm_year + 1900 <= 9999;
}

}  // namespace

std::string format_log_time(std::uint64_t millis) {
    std::tm parts{};
    if (!local_parts(millis, parts)) {
        millis = system::time::now_ms();
        if (!local_parts(millis, parts)) return "1970-01-01 00:00:00.000";
    }
    char buf[64];
    const int n =
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03u", parts.tm_year + 1900, parts.tm_mon + 1,
                      parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<unsigned>(millis % 1000));
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::string format_now() { return format_log_time(system::time::now_ms()); }

}  // namespace morvellan_server::logging::files
