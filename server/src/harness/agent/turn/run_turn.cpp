#include "harness/agent/turn/run_turn.h"

#include "harness/agent/turn/agent_turn.h"

namespace morvellan_server::harness::agent::turn {

Status run_turn(AgentTurn&) { return fail("The built-in agent is not available yet"); }

}  // namespace morvellan_server::harness::agent::turn
