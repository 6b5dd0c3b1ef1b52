#include "types/reply_updates.h"

namespace morvellan_server::types {

namespace {

ThinkingPart* open_thinking(std::vector<Part>& parts) {
    if (parts.empty()) return nullptr;
    auto* thinking = std::get_if<ThinkingPart>(&parts.back());
    return thinking && !thinking->endedAt ? thinking : nullptr;
}

}  // namespace

void close_open_thinking(std::vector<Part>& parts, std::uint64_t now_ms) {
    if (auto* thinking = open_thinking(parts)) thinking->endedAt = now_ms;
}

void on_text_delta(std::string& message_text, std::vector<Part>& parts, std::string_view delta, std::uint64_t now_ms) {
    message_text += delta;
    close_open_thinking(parts, now_ms);
    if (!parts.empty()) {
        if (auto* text = std::get_if<TextPart>(&parts.back())) {
            text->text += delta;
            return;
        }
    }
    parts.push_back(TextPart{std::string(delta)});
}

void on_thinking(std::vector<Part>& parts, std::string_view text, std::optional<std::uint64_t> started_at,
                 std::optional<std::uint64_t> ended_at, std::uint64_t now_ms) {
    if (auto* thinking = open_thinking(parts)) {
        thinking->text += text;
        return;
    }
    parts.push_back(ThinkingPart{std::string(text), started_at.value_or(now_ms), ended_at});
}

void on_tool_started(std::vector<Part>& parts, std::vector<ToolCall>& tools, ToolCall call, std::uint64_t now_ms) {
    close_open_thinking(parts, now_ms);
    parts.push_back(ToolPart{call.id});
    tools.push_back(std::move(call));
}

void on_plan_proposed(std::vector<Part>& parts, std::string plan, std::uint64_t now_ms) {
    close_open_thinking(parts, now_ms);
    parts.push_back(PlanPart{std::move(plan)});
}

void on_compacting(std::vector<Part>& parts, std::uint64_t now_ms) {
    if (!parts.empty() && std::holds_alternative<CompactionPart>(parts.back())) return;
    close_open_thinking(parts, now_ms);
    parts.emplace_back(std::in_place_type<CompactionPart>);
}

void on_compacted(std::vector<Part>& parts, std::optional<std::string> summary) {
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (auto* compaction = std::get_if<CompactionPart>(&*it)) {
            compaction->summary = std::move(summary);
            return;
        }
    }
}

void on_turn_completed(std::vector<Part>& parts, std::vector<ToolCall>& tools, bool reply_complete,
                       std::uint64_t now_ms) {
    close_open_thinking(parts, now_ms);
    end_running_tool_calls(tools, reply_complete, now_ms);
}

}  // namespace morvellan_server::types
