#include "types/goal.h"

#include "json/record.h"

namespace morvellan_server::types {

MV_JSON_ENUM(GoalStatus) {
    static const auto d = json::enumeration<GoalStatus>({
        {"active", GoalStatus::Active},
        {"paused", GoalStatus::Paused},
        {"blocked", GoalStatus::Blocked},
        {"usageLimited", GoalStatus::UsageLimited},
        {"budgetLimited", GoalStatus::BudgetLimited},
        {"complete", GoalStatus::Complete},
    });
    return d;
}

MV_JSON_RECORD(Goal) {
    // The four counts are optional, not defaulted: the array form needs all seven elements.
    static const auto d = json::record<Goal>("Goal", {
                                                         json::required<&Goal::objective>("objective"),
                                                         json::required<&Goal::status>("status"),
                                                         json::required<&Goal::startedAt>("startedAt"),
                                                         json::optional<&Goal::checks>("checks"),
                                                         json::optional<&Goal::tokensUsed>("tokensUsed"),
                                                         json::optional<&Goal::tokenBudget>("tokenBudget"),
                                                         json::optional<&Goal::timeUsedSeconds>("timeUsedSeconds"),
                                                     });
    return d;
}

}  // namespace morvellan_server::types
