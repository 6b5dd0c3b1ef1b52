// The usage limits of one agent kind's account as last read: its windows, or why none were read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/declare.h"
#include "types/agent_kind.h"
#include "types/usage_window.h"

namespace morvellan_server::types {

// An empty snapshot has only its kind; every reader starts from one.
struct UsageSnapshot {
    AgentKind kind = AgentKind::Claude;
    std::optional<std::string> plan;
    std::vector<UsageWindow> windows;
    std::optional<std::string> error;
    std::optional<std::uint64_t> updatedAt;
    std::optional<std::uint64_t> retryAt;
    bool operator==(const UsageSnapshot&) const = default;

    // One compact object with every member in field order, an absent one as null.
    std::string write_json() const;
};
MV_JSON_RECORD(UsageSnapshot);

}  // namespace morvellan_server::types
