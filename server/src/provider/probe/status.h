// Outside any turn: is a kind's CLI installed and signed in, and which models can its chats use.
// Both run the CLI afresh at every call.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "provider/cli_info/records.h"
#include "provider/probe/agent_status.h"
#include "types/agent_kind.h"

namespace morvellan_server::provider::probe {

// Never fails: a CLI that cannot be run leaves "Not installed", or names the configured path
// ("No file at …" when it is missing, "Could not run …" when it is there).
AgentStatus detect_agent(types::AgentKind kind);

// "Default" first, then the kind's own options in their order; never empty.
std::vector<cli_info::ModelOption> models_for(types::AgentKind kind);

// "Default" with that default model (none when blank) and the context window of the first option
// whose id is exactly it, followed by the options.
std::vector<cli_info::ModelOption> with_default(const std::optional<std::string>& default_model,
                                                std::vector<cli_info::ModelOption> options);

// The compact JSON of the desktop command's answer.
std::string status_json(const AgentStatus& status);

}  // namespace morvellan_server::provider::probe
