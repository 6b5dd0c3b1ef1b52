// Stand-in for the OpenCode modules until they land: the pieces the dispatch and the status screens
// take from them, each answering what OpenCode gives when there is nothing to hand over.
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
#include "types/attachment.h"

namespace morvellan_server::provider::opencode {

// The run-form or bridge-form arguments; none here.
std::vector<std::string> launch_args(const turn::LaunchInput& input);
// Nothing for every line here.
std::vector<parsed::ParsedEvent> parse_line(const json::Value& line, const turn::ParseContext& context,
                                            std::string_view reply_id);
// The CLI's "models" list; none here.
std::vector<cli_info::ModelOption> list_models();
// Signed in as far as the program can tell when the CLI is found.
void cli_detail(probe::AgentStatus& status);

// The blocks of OPENCODE_CONFIG_CONTENT; each is none here.
namespace config {
std::optional<json::Value> permission_config(const turn::LaunchInput& input);
std::optional<json::Value> agent_section(const turn::LaunchInput& input);
std::optional<json::Value> write_system_prompt(const turn::LaunchInput& input);
std::optional<json::Value> skills_paths(const turn::LaunchInput& input);
std::optional<json::Value> experimental_todo();
}  // namespace config

namespace serve {
// The bridge request: the executable, folder, session, model, effort, text and files; no
// permissions, agent, command or system prompt here.
std::string start_turn(const turn::LaunchInput& input);
// {"files": [paths], "text": text, "type": "steer"}.
std::string send_steer(std::string_view text, const std::vector<types::Attachment>& attachments);
}  // namespace serve

}  // namespace morvellan_server::provider::opencode
