// The one place where the system modules log. It writes to standard error until the logging
// module exists; then only this function changes.
#pragma once

#include <string_view>

namespace morvellan_server::system {

enum class LogLevel { error, warning, info, debug };

void log_message(LogLevel level, std::string_view target, std::string_view message);

}  // namespace morvellan_server::system
