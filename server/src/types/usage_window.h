// One usage-limit window of an agent account: how much of it is used and when it resets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/declare.h"

namespace morvellan_server::types {

struct UsageWindow {
    // "Session (5h)", "Weekly", or a label a reader built.
    std::string label;
    // 100 means the limit is reached.
    double usedPercent = 0;
    // Milliseconds since 1970.
    std::optional<std::uint64_t> resetsAt;
    bool operator==(const UsageWindow&) const = default;
};
// "usedPercent" is null when it is not finite; an absent reset time is null.
MV_JSON_RECORD(UsageWindow);

}  // namespace morvellan_server::types
