// How a reply's parts grow as the agent's events arrive. Each new step first closes the open thinking
// part, so only the last part of a list built this way can be open. Times are passed in, so the rules
// stay pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/reply_part.h"
#include "types/tool_call.h"

namespace morvellan_server::types {

// When the last part is an open thinking part, it ends now; otherwise nothing happens.
void close_open_thinking(std::vector<Part>& parts, std::uint64_t now_ms);

// textDelta: the delta joins the message's text and the last text part, or starts a new text part.
void on_text_delta(std::string& message_text, std::vector<Part>& parts, std::string_view delta, std::uint64_t now_ms);

// thinking: an open thinking part takes the text (the event's times unused); otherwise a new thinking
// part starts at the event's start time, else now, and ends at the event's end time, if any.
void on_thinking(std::vector<Part>& parts, std::string_view text, std::optional<std::uint64_t> started_at,
                 std::optional<std::uint64_t> ended_at, std::uint64_t now_ms);

// toolStarted: a tool part names the call, and the call joins the message's tools.
void on_tool_started(std::vector<Part>& parts, std::vector<ToolCall>& tools, ToolCall call, std::uint64_t now_ms);

// approvalRequested: an approval part names the approval, and the approval joins the message's list.
template <class Approval>
void on_approval_requested(std::vector<Part>& parts, std::vector<Approval>& approvals, Approval approval,
                           std::uint64_t now_ms) {
    close_open_thinking(parts, now_ms);
    parts.push_back(ApprovalPart{approval.id});
    approvals.push_back(std::move(approval));
}

// planProposed: a plan part holds the proposed plan's text.
void on_plan_proposed(std::vector<Part>& parts, std::string plan, std::uint64_t now_ms);

// compacting: a compaction part without summary, unless the last part already is a compaction part.
void on_compacting(std::vector<Part>& parts, std::uint64_t now_ms);

// compacted: the compaction part nearest the end takes the summary (none when the event has none).
void on_compacted(std::vector<Part>& parts, std::optional<std::string> summary);

// turnCompleted: the open thinking part closes and the running tool calls end (see end_running_tool_calls).
void on_turn_completed(std::vector<Part>& parts, std::vector<ToolCall>& tools, bool reply_complete,
                       std::uint64_t now_ms);

}  // namespace morvellan_server::types
