// Which permission hook a kind's CLI runs, apart from the kind's other traits: the helper
// executable reads it without the agent layer's code.
#pragma once

#include "provider/turn/dispatch.h"
#include "types/agent_kind.h"

namespace morvellan_server::provider::turn {

// The hook of the kind's CLI, as its traits carry it.
PermissionHook permission_hook_of(types::AgentKind kind);

}  // namespace morvellan_server::provider::turn
