// The tool calls of a streamed reply, put together from their deltas.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "harness/agent/request/reply.h"
#include "json/value_fwd.h"
#include "result.h"

namespace morvellan_server::harness::agent::request {

// The highest tool-call index a stream may use is one below this.
inline constexpr std::size_t kMaxToolCalls = 1024;

// One call as its fragments arrive.
struct ToolCallEntry {
    std::string id;
    std::string name;
    std::string arguments;
};

// The entries of one attempt, in list order.
class ToolCallList {
public:
    // Applies one element of a delta's `tool_calls`: the entry is the delta's `index` when that is
    // a non-negative integer; else, with a text `id`, a new entry when no entry has that id and the
    // last one when one does (0 on an empty list); else the last entry (0 on an empty list). The
    // list grows to the entry. An index at or past kMaxToolCalls fails with "<provider> sent a tool
    // call numbered N; at most 1024 are taken". Per delta the cost is that of its fragments.
    Status apply(const json::Value& delta, std::string_view provider);

    const std::vector<ToolCallEntry>& entries() const { return entries_; }
    std::vector<ToolCallEntry> take() { return std::move(entries_); }

private:
    void set_id(ToolCallEntry& entry, const std::string& id);

    std::vector<ToolCallEntry> entries_;
    // How many entries hold each id, so the id rule needs no walk over the list.
    std::unordered_map<std::string, std::size_t> ids_;
};

// Entries without a name are dropped; an entry without an id gets "call_" and the 32 hexadecimal
// digits of a new random UUID. The order is kept.
std::vector<ReplyToolCall> finish_tool_calls(std::vector<ToolCallEntry> entries);

}  // namespace morvellan_server::harness::agent::request
