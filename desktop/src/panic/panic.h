// The process's last word on an escaped exception: "panic: " and what it was, logged before the
// handler that was installed earlier runs.
#pragma once

#include <string_view>

namespace morvellan::panic {

inline constexpr std::string_view kLogTarget = "morvellan_lib";

// Replaces the terminate handler; the new one logs the error "panic: " and the description (when
// logging is on), waits for the log to be written, then calls the previous handler.
void install_panic_hook();

}  // namespace morvellan::panic
