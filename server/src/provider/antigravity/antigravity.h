// The Antigravity CLI: one process per turn with the message on its command line, its stream-json
// output as parsed events, its line on the status screen and its home folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "provider/parsed/parsed_event.h"
#include "provider/probe/agent_status.h"
#include "provider/turn/launch_input.h"
#include "provider/turn/parse_context.h"
#include "result.h"

namespace morvellan_server::provider::antigravity {

// "--output-format" "stream-json", the access mode's flag, "--add-dir=" the hooks folder (when
// its hooks can be prepared), "--conversation=", "--model=", "--effort=", and last "--print=" the
// message with its attachments listed. Fails when "--print=…" would not fit in one argument.
Result<std::vector<std::string>> launch_args(const turn::LaunchInput& input);
// The same with the hooks folder already chosen.
Result<std::vector<std::string>> launch_args(const turn::LaunchInput& input,
                                             const std::optional<std::filesystem::path>& hooks_dir);

// One output line as parsed events; never fails, and a line it does not know yields nothing.
std::vector<parsed::ParsedEvent> parse_line(const json::Value& line, const turn::ParseContext& context,
                                            std::string_view reply_id);

// After a successful version probe: signed in as far as the program can tell when the CLI is found.
void sign_in_hint(probe::AgentStatus& status);

// $HOME/.gemini; none when the home folder is not set.
std::optional<std::filesystem::path> home_dir();

}  // namespace morvellan_server::provider::antigravity
