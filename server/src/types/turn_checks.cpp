#include "types/turn_checks.h"

#include "json/record.h"

namespace morvellan_server::types {

MV_JSON_ENUM(CheckStatus) {
    static const auto d = json::enumeration<CheckStatus>({
        {"running", CheckStatus::Running},
        {"passed", CheckStatus::Passed},
        {"failed", CheckStatus::Failed},
        {"timedOut", CheckStatus::TimedOut},
        {"notRun", CheckStatus::NotRun},
    });
    return d;
}

std::string_view display_name(CheckStatus status) {
    switch (status) {
        case CheckStatus::Running: return "Running";
        case CheckStatus::Passed: return "Passed";
        case CheckStatus::Failed: return "Failed";
        case CheckStatus::TimedOut: return "TimedOut";
        case CheckStatus::NotRun: return "NotRun";
    }
    return "NotRun";
}

MV_JSON_RECORD(CheckFailure) {
    static const auto d =
        json::record<CheckFailure>("CheckFailure", {
                                                       json::required<&CheckFailure::name>("name"),
                                                       json::defaulted<&CheckFailure::detail>("detail"),
                                                   });
    return d;
}

MV_JSON_RECORD(TurnChecks) {
    static const auto d = json::record<TurnChecks>(
        "TurnChecks", {
                          json::required<&TurnChecks::status>("status"),
                          json::optional_defaulted<&TurnChecks::command>("command").omit_if_none(),
                          json::defaulted<&TurnChecks::durationMs>("durationMs"),
                          json::optional_defaulted<&TurnChecks::tests>("tests").omit_if_none(),
                          json::defaulted<&TurnChecks::failures>("failures"),
                          json::optional_defaulted<&TurnChecks::output>("output").omit_if_none(),
                          json::optional_defaulted<&TurnChecks::note>("note").omit_if_none(),
                          json::defaulted<&TurnChecks::enabled>("enabled"),
                          json::required<&TurnChecks::at>("at"),
                      });
    return d;
}

}  // namespace morvellan_server::types
