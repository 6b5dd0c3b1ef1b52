// The usage limits of one agent kind's account as last read: its windows, or why none were read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
};

}  // namespace morvellan_server::types
