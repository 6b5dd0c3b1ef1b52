// The store's one way to log, until the logging facility is wired in: a warning line on standard
// error. Nothing that calls it depends on the line being written.
#pragma once

#include <string_view>

namespace morvellan_server::persistence {

void log_warning(std::string_view target, std::string_view message);

}  // namespace morvellan_server::persistence
