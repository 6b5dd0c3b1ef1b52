// Claude Code's stream-json output, one line at a time, as parsed events. Keeps no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value_fwd.h"
#include "provider/parsed/parsed_event.h"

namespace morvellan_server::provider::claude::parse {

// Never fails: a line it does not understand yields nothing.
std::vector<parsed::ParsedEvent> parse_line(const json::Value& line, std::string_view project_root,
                                            std::string_view reply_id);

// The user-facing text of a turn's "terminal_reason", when it names a stop.
std::optional<std::string_view> stop_text(std::string_view terminal_reason);

// The goal change that Claude Code's answer to "/goal" reports.
std::optional<parsed::GoalEvent> goal_status_event(std::string_view text);

// One tool-use block: a toolStarted, then a fileTouched (edits) or planUpdated (TodoWrite).
void tool_use_events(const json::Value& block, std::string_view project_root, std::string_view reply_id,
                     std::optional<std::string_view> parent, std::vector<parsed::ParsedEvent>& out);

// A subagent's line as it shows in the subagent's own child chat: tool calls, results, whole texts.
std::vector<parsed::ServerEvent> subagent_line(const json::Value& line, std::string_view project_root,
                                               std::string_view child_reply_id);

}  // namespace morvellan_server::provider::claude::parse
