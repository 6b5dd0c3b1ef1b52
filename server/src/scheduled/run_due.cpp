#include "scheduled/run_due.h"

namespace morvellan_server::scheduled {

std::vector<std::string> run_due_tasks(Server&) { return {}; }

}  // namespace morvellan_server::scheduled
