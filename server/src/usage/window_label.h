// The label of a usage window given as its length in minutes.
#pragma once

#include <cstdint>
#include <string>

namespace morvellan_server::usage {

// 300 "Session (5h)", 10080 "Weekly", another whole number of days "<n>-day" (0 too), else the
// hours rounded half away from zero, "<n>h".
std::string window_label(std::uint64_t minutes);

}  // namespace morvellan_server::usage
