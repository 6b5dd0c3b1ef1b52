// Which permission hook a kind's CLI runs, apart from the kind's other traits: the helper
// executable reads it without the agent layer's code.
#pragma once

#include "provider/turn/dispatch.h"
#include "types/agent_kind.h"

namespace morvellan_server::provider::turn {

// The kind's installed description's hook where the agent layer is linked in, else the kind's own.
PermissionHook permission_hook_of(types::AgentKind kind);

// The hook of the kind's own description.
PermissionHook own_permission_hook(types::AgentKind kind);

// Makes permission_hook_of ask `lookup`; the agent layer calls it while the program starts.
void answer_permission_hook_with(PermissionHook (*lookup)(types::AgentKind));

}  // namespace morvellan_server::provider::turn
