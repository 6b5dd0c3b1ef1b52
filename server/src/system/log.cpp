#include "system/log.h"

#include <cstdio>

namespace morvellan_server::system {

void log_message(LogLevel level, std::string_view target, std::string_view message) {
    static constexpr const char* names[] = {"error", "warning", "info", "debug"};
    std::fprintf(stderr, "[%s] %.*s: %.*s\n", names[static_cast<int>(level)], static_cast<int>(target.size()),
                 target.data(), static_cast<int>(message.size()), message.data());
}

}  // namespace morvellan_server::system
