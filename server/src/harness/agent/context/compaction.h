// Compaction: the older part of a turn's conversation replaced by a summary the model writes,
// the newest messages kept as they were.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/value_fwd.h"
#include "result.h"

namespace morvellan_server::harness::agent::turn {
struct AgentTurn;
}

namespace morvellan_server::harness::agent::context {

// Appended to the conversation for the first attempt.
inline constexpr std::string_view kStopInstruction =
    "Stop working for a moment: do not call any tools. Summarize the conversation above so that you can continue "
    "the work from the summary alone. Include the user's goals and instructions, decisions made, files read or "
    "changed with what was learned or done, commands run and their results, the full task list (update_plan "
    "steps), each with its status, and what is left to do. Reply with the summary only.";
// Heads the fallback request, which carries the conversation as a transcript.
inline constexpr std::string_view kSummarizeInstruction =
    "Summarize the conversation below, between a user and a coding agent, so that the agent can continue the "
    "work from the summary alone. Include the user's goals and instructions, decisions made, files read or "
    "changed with what was learned or done, commands run and their results, the full task list (update_plan "
    "steps), each with its status, and what is left to do. Do not continue the work yourself. Reply with the "
    "summary only.";
inline constexpr std::string_view kEmptySummary = "The model returned an empty summary, so the conversation was kept";
inline constexpr std::string_view kSummaryHead = "This conversation was compacted. A summary of it so far:\n\n";
inline constexpr std::string_view kRestatedRequest =
    "\n\nThe user's latest message, which the work above was answering:\n\n";
inline constexpr std::string_view kKeptClosing = "\n\nThe latest messages follow as they were.";

// The bytes of the conversation's newest messages that compaction keeps: the smaller of a third
// of the conversation's size and four fifths of the limit (0: none known), both rounded down.
std::uint64_t kept_budget(std::uint64_t conversation_bytes, std::uint64_t limit);
// Where the kept messages start: walking from the last message back to the second, the last
// message that is no tool result before the running size passes the budget; the size of the
// conversation when nothing is kept (fewer than two messages, or a budget of 0).
std::size_t kept_from(const std::vector<json::Value>& conversation, std::uint64_t budget);

// Summarises the conversation and rebuilds it from the summary and the kept newest messages,
// writing "api.compacted" (in a turn) or the summary as "api.text" (the compact command), and
// setting the last prompt size to 0. On failure (the request's error text, or kEmptySummary)
// the conversation holds its messages again (less what the fallback trimmed), nothing is written
// and the last prompt size stays. The quiet flag is set only while the summary requests run.
Status compact_conversation(turn::AgentTurn& turn, bool in_turn);

// {"role":"user","content": the summarize instruction, then the messages' transcript inside
// "<conversation>" tags}.
json::Value summary_request(const std::vector<json::Value>& messages);

// One entry per message: "User", "Agent" or "Tool result", ": ", and the message's text (its
// content, images as "[image]", then a "[called <name> with <arguments>]" line per tool call)
// with the white space around it removed.
std::vector<std::string> transcript_entries(const std::vector<json::Value>& messages);

// The conversation after a compaction: the head goes into the first kept message when that is the
// user's (a text part in front, or in front of its text), else into a user message of its own.
std::vector<json::Value> compacted_conversation(std::string_view head, std::vector<json::Value> kept);

}  // namespace morvellan_server::harness::agent::context
