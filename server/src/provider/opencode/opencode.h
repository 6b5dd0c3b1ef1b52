// The OpenCode kind's launch arguments and its output parser in the run form (one `opencode run`
// per turn, below major version 2), with the CLI's model list and status detail. From major 2 on
// a turn runs through this program's own bridge helper, whose lines go to serve::parse_event.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "provider/cli_info/records.h"
#include "provider/parsed/parsed_event.h"
#include "provider/probe/agent_status.h"
#include "provider/turn/launch_input.h"
#include "provider/turn/parse_context.h"
#include "result.h"

namespace morvellan_server::provider::opencode {

// Major 2 and above: "--opencode-bridge". Otherwise run --format json --thinking, "--auto" in full
// access, "--agent=plan" in plan mode, "--session=", "--model=", "--variant=" and one "--file=" per
// image, each a single argument so no value is read as an option, then "--" and the message with
// its attachment list. Fails when the message (or another value) is too long for one argument.
Result<std::vector<std::string>> launch_args(const turn::LaunchInput& input);

// One output line: the bridge parser's events from major 2 on (the launch's, else the CLI's now),
// else the run form's.
std::vector<parsed::ParsedEvent> parse_line(const json::Value& line, const turn::ParseContext& context,
                                            std::string_view reply_id);

// The events of one run-form "tool_use" part, which comes once per call in its final state.
std::vector<parsed::ParsedEvent> tool_use_events(const json::Value& part, std::string_view project_root,
                                                 std::string_view reply_id);

// The name the program shows for an OpenCode tool ("bash" and "shell" are "Bash"); others unchanged.
std::string tool_name(std::string_view opencode_tool);

// For "todowrite": a plan update with one step per element of input.todos; nothing for others.
std::optional<parsed::ParsedEvent> todo_plan(std::string_view opencode_tool, const json::Value& input,
                                             std::string_view reply_id);

// The part's "text" untrimmed, when it is a text that is not blank.
std::optional<std::string> part_text(const json::Value& part);

// True when a run-form process ended because OpenCode no longer has the session it was given:
// it printed no line and its last error line (colours removed) ends in "Session not found".
bool session_lost_at_end(std::string_view error_tail, bool any_line_parsed, const turn::LaunchInput& launch);

// `opencode models`: one entry per line that holds a "/" and no white space; none on failure.
std::vector<cli_info::ModelOption> list_models();
// Signed in as far as the program can tell when the CLI is found.
void cli_detail(probe::AgentStatus& status);

namespace bridge {
// The string `name` of each element, in order; others skipped.
std::vector<std::string> command_names(const json::Value& commands);
}  // namespace bridge

}  // namespace morvellan_server::provider::opencode
