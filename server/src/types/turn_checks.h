// The verdict of the project's own check command on one reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/declare.h"

namespace morvellan_server::types {

enum class CheckStatus : std::uint8_t { Running, Passed, Failed, TimedOut, NotRun };
MV_JSON_ENUM(CheckStatus);

// The name the chat log uses: "Running", "Passed", "Failed", "TimedOut", "NotRun".
std::string_view display_name(CheckStatus status);

struct CheckFailure {
    std::string name;
    std::string detail;
    bool operator==(const CheckFailure&) const = default;
};
MV_JSON_RECORD(CheckFailure);

// Always replaced whole, never changed member by member.
struct TurnChecks {
    CheckStatus status = CheckStatus::Running;
    std::optional<std::string> command;
    std::uint64_t durationMs = 0;
    // None when the output did not tell.
    std::optional<std::uint32_t> tests;
    std::vector<CheckFailure> failures;
    // The end of a long output.
    std::optional<std::string> output;
    // Explains the status where the outcome alone does not.
    std::optional<std::string> note;
    // Whether checks after turns were on for the project when the run began.
    bool enabled = false;
    std::uint64_t at = 0;
    bool operator==(const TurnChecks&) const = default;
};
MV_JSON_RECORD(TurnChecks);

}  // namespace morvellan_server::types
