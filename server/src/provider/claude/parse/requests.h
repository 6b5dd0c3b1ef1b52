// Claude Code's control requests: permission prompts become approval requests, anything else is refused.
#pragma once

#include <string_view>
#include <vector>

#include "json/value_fwd.h"
#include "provider/parsed/parsed_event.h"
#include "types/question.h"

namespace morvellan_server::provider::claude::parse {

// Exactly one item: an approval request for "can_use_tool", else a stdin reply refusing the request.
parsed::ParsedEvent parse_control_request(const json::Value& line, std::string_view project_root);

// The questions of an AskUserQuestion input; malformed elements and options are skipped.
std::vector<types::Question> read_questions(const json::Value& input);

}  // namespace morvellan_server::provider::claude::parse
