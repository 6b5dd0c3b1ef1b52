#include "usage/window_label.h"

namespace morvellan_server::usage {

std::string window_label(std::uint64_t minutes) {
    if (minutes == 300) return "Session (5h)";
    if (minutes == 10080) return "Weekly";
    if (minutes % 1440 == 0) return std::to_string(minutes / 1440) + "-day";
    // Whole-number arithmetic rounds exactly where a float would lose the low digits.
    return std::to_string(minutes / 60 + (minutes % 60 >= 30 ? 1 : 0)) + "h";
}

}  // namespace morvellan_server::usage
