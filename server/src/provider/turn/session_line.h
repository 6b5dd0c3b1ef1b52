// The kinds whose last first input line opens the agent's session (Codex's thread/start or
// thread/resume), their turn beginning only with a line the output's reader sends: such a process
// may start, and take the lines before that last one, while the chat's last process still closes.
#pragma once

#include "types/agent_kind.h"

namespace morvellan_server::provider::turn {

inline bool session_opens_last(types::AgentKind kind) { return kind == types::AgentKind::Codex; }

}  // namespace morvellan_server::provider::turn
