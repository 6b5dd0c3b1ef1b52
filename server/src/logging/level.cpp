#include "logging/level.h"

#include "json/record.h"

namespace morvellan_server::logging {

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

std::string_view level_word(LogLevel level) {
    switch (level) {
        case LogLevel::Off: return "off";
        case LogLevel::Error: return "error";
        case LogLevel::Warning: return "warning";
        case LogLevel::Info: return "info";
        case LogLevel::Debug: return "debug";
        case LogLevel::Trace: return "trace";
    }
    return "off";
}

}  // namespace morvellan_server::logging
