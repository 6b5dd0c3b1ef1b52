// The one log line with each CLI's version, written the first time its kind starts a turn.
#pragma once

#include <functional>

#include "types/agent_kind.h"

namespace morvellan_server::orchestration::turn::runner {

// Starts `log` for the kind on a thread of its own, the first time it is called for that kind in
// this process; later calls do nothing. The default logs through provider::probe.
void log_cli_version_once(types::AgentKind kind);
void log_cli_version_once(types::AgentKind kind, std::function<void(types::AgentKind)> log);

}  // namespace morvellan_server::orchestration::turn::runner
