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
#include "provider/turn/parse_context.h"
#include "types/attachment.h"
#include "types/background_task.h"
#include "types/tool_call.h"

namespace morvellan_server::provider::codex {

namespace input {
// The models Codex lists, as picker entries.
std::vector<cli_info::ModelOption> visible_models(const std::vector<cli_info::CodexModel>& models);
}  // namespace input

// A tool call that may outlive its turn as a background task: Shell ("command") and Agent
// ("agent"), started when the call started, or now.
std::optional<types::BackgroundTask> background_task_of(const types::ToolCall& tool);

namespace parse {
// Nothing for every line here.
std::vector<parsed::ParsedEvent> parse_line(const json::Value& line, const turn::ParseContext& context,
                                            std::string_view reply_id);
}  // namespace parse

}  // namespace morvellan_server::provider::codex
