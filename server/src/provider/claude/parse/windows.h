// The Claude account's usage windows: which keys the account names them by, and how the CLI
// reports one in its stream output.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "json/value_fwd.h"
#include "types/usage_window.h"

namespace morvellan_server::provider::claude::parse {

struct WindowRow {
    std::string_view key;
    std::string_view label;
};

// In the order the windows are shown.
inline constexpr std::array<WindowRow, 4> kWindowTable = {{
    {"five_hour", "Session (5h)"},
    {"seven_day", "Weekly"},
    {"seven_day_opus", "Weekly · Opus"},
    {"seven_day_sonnet", "Weekly · Sonnet"},
}};

// The row's window of a "unifiedWindows" object: "utilization" a fraction of 1 (none when it is
// not a number), "resetsAt" seconds since 1970 (absent unless an unsigned integer whose
// milliseconds fit).
std::optional<types::UsageWindow> reported_window(const json::Value& unified, const WindowRow& row);

}  // namespace morvellan_server::provider::claude::parse
