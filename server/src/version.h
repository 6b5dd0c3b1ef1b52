// The application's name and version as this build reports them.
#pragma once

#include <string_view>

namespace morvellan_server {

inline constexpr std::string_view kAppName = "Morvellan";
inline constexpr std::string_view kAppVersion = "26.11.10";

}  // namespace morvellan_server
