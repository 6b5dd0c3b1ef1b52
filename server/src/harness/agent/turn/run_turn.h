// The built-in agent's turn loop: what the bridge hands the turn it has set up.
#pragma once

#include "result.h"

namespace morvellan_server::harness::agent::turn {

struct AgentTurn;

// Runs the turn on the state the bridge filled, writing its events; an error is the text the bridge
// reports as "api.error".
Status run_turn(AgentTurn& turn);

}  // namespace morvellan_server::harness::agent::turn
