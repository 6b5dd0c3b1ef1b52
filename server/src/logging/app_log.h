// Starting and steering the application's log (logging/log.h writes to it).
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "logging/level.h"
#include "result.h"

namespace morvellan_server::logging {

// Points the log at "main.log" in the launch folder; only the first start takes effect.
Status start_app_log(const std::filesystem::path& launch_folder);

// The `app` level of the settings (info until set).
void set_app_level(LogLevel level);
LogLevel app_level();

// For tests: every record from now on, at any level, is also handed to `observer` on the thread
// that logs it. An empty observer stops this.
using Observer = std::function<void(LogLevel level, std::string_view target, std::string_view text)>;
void set_observer(Observer observer);

// Returns once everything logged before the call is written: "main.log", the file logs and the
// chat log.
void flush_all();

}  // namespace morvellan_server::logging
