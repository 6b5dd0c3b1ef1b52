// How much a log output writes: the settings hold the logging module's own level type.
#pragma once

#include "logging/level_cell.h"

namespace morvellan_server::settings {

using logging::admits;
using logging::LevelCell;
using logging::LogLevel;

}  // namespace morvellan_server::settings
