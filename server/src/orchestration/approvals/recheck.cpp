#include "orchestration/approvals/recheck.h"

namespace morvellan_server::orchestration::approvals {

void recheck_pending(turn::runner::TurnRegistry&, const persistence::store::Store&) {}

}  // namespace morvellan_server::orchestration::approvals
