// Hook events in the spelling the agent CLIs use for them.
#pragma once

#include <string>

#include "types/agent_hook.h"

namespace morvellan_server::plugins::events {

// The event's name with its first letter upper-cased: "preToolUse" gives "PreToolUse".
std::string cli_event_name(types::HookEvent event);

}  // namespace morvellan_server::plugins::events
