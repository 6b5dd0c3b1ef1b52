// Stand-in for the Codex client until its own modules land: the pieces the dispatch and the status
// screens take from it, each answering what Codex gives when there is nothing to hand over.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "provider/cli_info/records.h"
#include "provider/codex/home.h"
#include "provider/codex/info.h"
#include "provider/parsed/parsed_event.h"
#include "provider/turn/launch_input.h"
#include "types/attachment.h"
#include "types/goal.h"

namespace morvellan_server::provider::codex {

namespace input {
// The opening lines of a new app-server process; none here.
std::vector<std::string> start_session(const turn::LaunchInput& input);
// The custom agents as arguments; none here.
std::vector<std::string> app_server_args(const turn::LaunchInput& input);
// The compact-limit overrides; none here.
std::vector<std::string> config_override_args(const turn::LaunchInput& input);
// The "turn/steer" line (id 4) for the running turn; the input holds the text item only.
std::string steer_turn(std::string_view thread_id, std::string_view turn_id, std::string_view text,
                       const std::vector<types::Attachment>& attachments);
// The models Codex lists, as picker entries.
std::vector<cli_info::ModelOption> visible_models(const std::vector<cli_info::CodexModel>& models);
// The params of "thread/start" (no thread id) or "thread/resume": the working folder and the thread id only here.
json::Value thread_params(const turn::LaunchInput& input, std::optional<std::string_view> thread_id);
// The lines once the thread is ready: a "turn/start" (id 3) with the prepared prompt as its only
// text item here, whatever the message.
std::vector<parsed::ParsedEvent> message_requests(const turn::LaunchInput& input, std::string_view message_text,
                                                  std::string_view thread_id,
                                                  std::optional<std::string_view> fallback_model);
// The reply to a goal command; empty here.
std::string goal_reply_text(const turn::LaunchInput& input, std::string_view message_text, const json::Value& result);
// A Codex goal object; none here.
std::optional<types::Goal> goal_from_json(const json::Value& value);
}  // namespace input

}  // namespace morvellan_server::provider::codex
