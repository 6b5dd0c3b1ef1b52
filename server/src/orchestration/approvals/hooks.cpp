#include "orchestration/approvals/hooks.h"

namespace morvellan_server::orchestration::approvals::hooks {

void recheck_pending(turn::runner::TurnRegistry&, const persistence::store::Store&) {}

}  // namespace morvellan_server::orchestration::approvals::hooks
