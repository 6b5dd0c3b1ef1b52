// The objective a chat pursues across turns, with its state and what it has used so far.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/declare.h"

namespace morvellan_server::types {

enum class GoalStatus : std::uint8_t { Active, Paused, Blocked, UsageLimited, BudgetLimited, Complete };
MV_JSON_ENUM(GoalStatus);

// Replaced whole by the goal logic; a cleared goal is none.
struct Goal {
    std::string objective;
    GoalStatus status = GoalStatus::Active;
    std::uint64_t startedAt = 0;
    // None before the first check.
    std::optional<std::uint32_t> checks;
    std::optional<std::uint64_t> tokensUsed;
    // None when the goal has no budget.
    std::optional<std::uint64_t> tokenBudget;
    std::optional<std::uint64_t> timeUsedSeconds;
    bool operator==(const Goal&) const = default;
};
MV_JSON_RECORD(Goal);

}  // namespace morvellan_server::types
