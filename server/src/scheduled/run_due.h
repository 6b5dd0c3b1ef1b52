// One tick of the scheduler: starts every enabled scheduled task whose time has come.
#pragma once

#include <string>
#include <vector>

namespace morvellan_server {
class Server;
}

namespace morvellan_server::scheduled {

// One text per task started, naming it. Until the scheduled tasks land, there are none to run.
std::vector<std::string> run_due_tasks(Server& server);

}  // namespace morvellan_server::scheduled
