// What the course or the end of a turn attaches to its reply: token counts, the project's git trees
// before and after, and why a safety classifier stopped the reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/declare.h"

namespace morvellan_server::types {

// The latest report of the reply, never a sum.
struct TokenUsage {
    std::uint64_t input = 0;
    std::uint64_t cacheRead = 0;
    std::uint64_t cacheWrite = 0;
    std::uint64_t output = 0;
    // What the conversation fills of the context window at the reported request.
    std::uint64_t context = 0;
    bool operator==(const TokenUsage&) const = default;
};
MV_JSON_RECORD(TokenUsage);

// Git object names of the project's tree when the turn started and when it ended.
struct TurnTrees {
    std::string before;
    std::string after;
    bool operator==(const TurnTrees&) const = default;
};
MV_JSON_RECORD(TurnTrees);

struct Refusal {
    std::optional<std::string> category;
    std::string explanation;
    bool operator==(const Refusal&) const = default;
};
MV_JSON_RECORD(Refusal);

}  // namespace morvellan_server::types
