// Permission-hook approvals still waiting for the user, decided again when the rules change.
// Until the approvals subsystem is built no hook approval waits, so there is nothing to decide.
#pragma once

#include "orchestration/turn/runner/registry.h"
#include "persistence/store/store.h"

namespace morvellan_server::orchestration::approvals {

// Answers every pending hook approval that the store's current rules now decide.
void recheck_pending(turn::runner::TurnRegistry& registry, const persistence::store::Store& store);

}  // namespace morvellan_server::orchestration::approvals
