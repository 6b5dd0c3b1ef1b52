// The log target of an agent process's pipes and stops.
#pragma once

#include <string_view>

namespace morvellan_server::orchestration::turn::process {

inline constexpr std::string_view kLogTarget = "morvellan_server::orchestration::turn::process";

}  // namespace morvellan_server::orchestration::turn::process
