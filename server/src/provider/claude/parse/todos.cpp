#include "provider/claude/parse/todos.h"

#include <algorithm>

#include "json/lenient.h"

namespace morvellan_server::provider::claude::parse {

using namespace json::lenient;
namespace {

bool is(const json::Value& v, std::string_view name, std::string_view expected) {
    const std::string* t = text(v, name);
    return t && *t == expected;
}

// Removes the item at `at`; pending positions after it move down.
void remove_item(Checklist& list, std::size_t at) {
    list.items.erase(list.items.begin() + static_cast<std::ptrdiff_t>(at));
    for (auto& [id, position] : list.pending) {
        if (position > at) --position;
    }
}

}  // namespace

std::optional<std::vector<types::PlanStep>> track_tasks(Checklist& list, const json::Value& line) {
    if (const json::Value* parent = member(line, "parent_tool_use_id"); parent && !parent->is_null()) {
        return std::nullopt;
    }
    const json::Value* blocks = member(member_or_null(line, "message"), "content");
    if (!blocks || !blocks->is_array() || blocks->empty()) return std::nullopt;
    const bool user = is(line, "type", "user");
    const bool assistant = is(line, "type", "assistant");
    bool changed = false;
    for (const json::Value& block : *blocks) {
        if (user && is(block, "type", "tool_result")) {
            const std::string* id = text(block, "tool_use_id");
            if (!id) continue;
            auto it = list.pending.find(*id);
            if (it == list.pending.end()) continue;
            const std::size_t at = it->second;
            list.pending.erase(it);
            if (at >= list.items.size()) continue;
            if (is_true(block, "is_error")) {
                remove_item(list, at);
                changed = true;
            } else {
                list.items[at].id = text_opt(member_or_null(member_or_null(line, "tool_use_result"), "task"), "id");
            }
        } else if (assistant && is(block, "type", "tool_use") && is(block, "name", "TaskCreate")) {
            const bool all_done = std::all_of(list.items.begin(), list.items.end(), [](const ChecklistItem& i) {
                return i.status == types::ToolStatus::Done;
            });
            if (all_done) {
                list.items.clear();
                list.pending.clear();
            }
            if (const std::string* id = text(block, "id")) list.pending[*id] = list.items.size();
            list.items.push_back({.subject = text_or(member_or_null(block, "input"), "subject", ""),
                                  .id = std::nullopt,
                                  .status = types::ToolStatus::Pending});
            changed = true;
        } else if (assistant && is(block, "type", "tool_use") && is(block, "name", "TaskUpdate")) {
            const json::Value& input = member_or_null(block, "input");
            const std::string* task_id = text(input, "taskId");
            if (!task_id) continue;
            auto item = std::find_if(list.items.begin(), list.items.end(),
                                     [&](const ChecklistItem& i) { return i.id == *task_id; });
            if (item == list.items.end()) continue;
            const std::string* status = text(input, "status");
            if (status && *status == "deleted") {
                remove_item(list, static_cast<std::size_t>(item - list.items.begin()));
            } else {
                if (status) {
                    item->status = *status == "completed"     ? types::ToolStatus::Done
                                   : *status == "in_progress" ? types::ToolStatus::Running
                                                              : types::ToolStatus::Pending;
                }
                if (const std::string* subject = text(input, "subject")) item->subject = *subject;
            }
            changed = true;
        }
    }
    if (!changed) return std::nullopt;
    std::vector<types::PlanStep> steps;
    steps.reserve(list.items.size());
    for (const ChecklistItem& item : list.items) steps.push_back({.text = item.subject, .status = item.status});
    return steps;
}

}  // namespace morvellan_server::provider::claude::parse
