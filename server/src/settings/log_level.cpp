#include "settings/log_level.h"

#include "json/record.h"

namespace morvellan_server::settings {

MV_JSON_ENUM(LogLevel) {
    static const auto d = json::enumeration<LogLevel>({
        {"off", LogLevel::Off},
        {"error", LogLevel::Error},
        {"warning", LogLevel::Warning},
        {"info", LogLevel::Info},
        {"debug", LogLevel::Debug},
        {"trace", LogLevel::Trace},
    });
    return d;
}

bool admits(LogLevel output, LogLevel line) { return line != LogLevel::Off && line <= output; }

}  // namespace morvellan_server::settings
