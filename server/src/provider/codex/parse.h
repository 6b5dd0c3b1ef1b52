// Codex's app-server output, one JSON-RPC line at a time, as parsed events: notifications, the
// server's own requests (approvals, questions) and the answers to the client's requests. Keeps no
// state between lines; what a line cannot say comes from the turn's context.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value_fwd.h"
#include "provider/parsed/parsed_event.h"
#include "provider/turn/parse_context.h"
#include "types/background_task.h"
#include "types/question.h"
#include "types/tool_call.h"
#include "types/turn_usage.h"

namespace morvellan_server::provider::codex::parse {

// The events of one output line, in order. Never fails: a line it does not understand (no object,
// members missing or of another type) yields nothing. Lines of another thread than the chat's are
// screened out before they reach here (the kind's `line_thread`).
std::vector<parsed::ParsedEvent> parse_line(const json::Value& line, const turn::ParseContext& context,
                                            std::string_view reply_id);

// Appends the events of one thread item, started (`completed` false) or completed.
void item_events(bool completed, const json::Value& item, std::string_view project_root, std::string_view reply_id,
                 std::vector<parsed::ParsedEvent>& out);

// For "item/started" and "item/completed" lines: the item's events for the user interface only
// (for a subagent's child chat); nothing for any other line.
std::vector<parsed::ParsedEvent> item_notification(const json::Value& line, const turn::ParseContext& context,
                                                   std::string_view reply_id);

// A call that may outlive its turn: "Shell" as a "command", "Agent" with a subagent record as an
// "agent"; started when the call was, or now. None for any other call.
std::optional<types::BackgroundTask> background_task_of(const types::ToolCall& tool);

// Codex's usage-policy errors as a refusal; none for any other error.
std::optional<types::Refusal> refusal_of(const json::Value& error);

// One question of a user-input request; none without a text "id" or "question".
std::optional<types::Question> question_from_json(const json::Value& value);
// One option of a question; none without a text "label".
std::optional<types::QuestionOption> question_option_from_json(const json::Value& value);

// What a command item shows: the script of "<sh|bash|dash|zsh> -c|-lc <script>" (split the way a
// POSIX shell splits words), else the command as it is.
std::string shown_command(std::string_view command);

}  // namespace morvellan_server::provider::codex::parse
