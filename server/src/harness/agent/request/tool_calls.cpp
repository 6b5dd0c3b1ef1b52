#include "harness/agent/request/tool_calls.h"

#include <cstdint>
#include <utility>

#include "json/lenient.h"
#include "json/value.h"
#include "system/uuid.h"

namespace morvellan_server::harness::agent::request {

void ToolCallList::set_id(ToolCallEntry& entry, const std::string& id) {
    if (auto old = ids_.find(entry.id); old != ids_.end() && --old->second == 0) ids_.erase(old);
    entry.id = id;
    ++ids_[entry.id];
}

Status ToolCallList::apply(const json::Value& delta, std::string_view provider) {
    const std::string* id = json::lenient::text(delta, "id");
    std::uint64_t at = 0;
    if (const auto index = json::lenient::count(delta, "index")) {
        at = *index;
    } else if (id != nullptr) {
        if (entries_.empty())
            at = 0;
        else
            at = ids_.contains(*id) ? entries_.size() - 1 : entries_.size();
    } else {
        at = entries_.empty() ? 0 : entries_.size() - 1;
    }
    if (at >= kMaxToolCalls)
        return fail(std::string(provider) + " sent a tool call numbered " + std::to_string(at) + "; at most " +
                    std::to_string(kMaxToolCalls) + " are taken");
    while (entries_.size() <= at) {
        entries_.emplace_back();
        ++ids_[""];
    }
    ToolCallEntry& entry = entries_[at];
    if (id != nullptr && !id->empty()) set_id(entry, *id);
    const json::Value& function = json::lenient::member_or_null(delta, "function");
    if (const std::string* name = json::lenient::text(function, "name")) entry.name += *name;
    if (const std::string* arguments = json::lenient::text(function, "arguments")) entry.arguments += *arguments;
    return {};
}

std::vector<ReplyToolCall> finish_tool_calls(std::vector<ToolCallEntry> entries) {
    std::vector<ReplyToolCall> calls;
    calls.reserve(entries.size());
    for (ToolCallEntry& entry : entries) {
        if (entry.name.empty()) continue;
        if (entry.id.empty()) {
            std::string id = "call_";
            for (char c : system::new_uuid())
                if (c != '-') id.push_back(c);
            entry.id = std::move(id);
        }
        calls.push_back({std::move(entry.id), std::move(entry.name), std::move(entry.arguments)});
    }
    return calls;
}

}  // namespace morvellan_server::harness::agent::request
