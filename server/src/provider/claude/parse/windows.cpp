#include "provider/claude/parse/windows.h"

#include <cstdint>
#include <string>

#include "json/lenient.h"

namespace morvellan_server::provider::claude::parse {

using json::lenient::count;
using json::lenient::member;
using json::lenient::member_or_null;

std::optional<types::UsageWindow> reported_window(const json::Value& unified, const WindowRow& row) {
    const json::Value& window = member_or_null(unified, row.key);
    const json::Value* used = member(window, "utilization");
    if (!used || !used->is_number()) return std::nullopt;
    types::UsageWindow out{.label = std::string(row.label), .usedPercent = used->get<double>() * 100.0};
    if (auto resets = count(window, "resetsAt"); resets && *resets <= UINT64_MAX / 1000) out.resetsAt = *resets * 1000;
    return out;
}

}  // namespace morvellan_server::provider::claude::parse
