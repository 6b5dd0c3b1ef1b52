// The steps of a reply in the order they happened: text, reasoning, tool calls, plans, approvals and
// context compactions. Tool and approval parts name their record in the message by id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "json/declare.h"

namespace morvellan_server::types {

struct TextPart {
    std::string text;
    bool operator==(const TextPart&) const = default;
};

// Open while endedAt is none: the reasoning is still streaming.
struct ThinkingPart {
    std::string text;
    std::uint64_t startedAt = 0;
    std::optional<std::uint64_t> endedAt;
    bool operator==(const ThinkingPart&) const = default;
};

struct ToolPart {
    std::string id;
    bool operator==(const ToolPart&) const = default;
};

struct PlanPart {
    std::string text;
    bool operator==(const PlanPart&) const = default;
};

struct ApprovalPart {
    std::string id;
    bool operator==(const ApprovalPart&) const = default;
};

// The summary is none while the compaction runs.
struct CompactionPart {
    std::optional<std::string> summary;
    bool operator==(const CompactionPart&) const = default;
};

using Part = std::variant<TextPart, ThinkingPart, ToolPart, PlanPart, ApprovalPart, CompactionPart>;
MV_JSON_UNION(Part);

}  // namespace morvellan_server::types
