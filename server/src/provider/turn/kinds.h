// The per-kind entries of the dispatch table, built from each kind's own modules.
#pragma once

#include "provider/turn/dispatch.h"
#include "types/agent_kind.h"

namespace morvellan_server::provider::turn {

// The kind's entry: program, arguments, environment, opening lines, steering, parser, the
// interrupts (claude, codex), the goal pause (codex), approval answers (codex, opencode), the compact
// window for api, and the kind's traits.
KindEntry kind_entry(types::AgentKind kind);
// The kind's own traits, also those of a stand-in installed without any.
KindTraits kind_traits(types::AgentKind kind);

// Installs every kind's entry; start-up calls it once.
void install_kinds();

}  // namespace morvellan_server::provider::turn
