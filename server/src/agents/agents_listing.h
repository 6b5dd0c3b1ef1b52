// What the user interface receives for the custom agents, as JSON.
#pragma once

#include <string>
#include <vector>

#include "agents/custom_agent.h"
#include "json/declare.h"

namespace morvellan_server::agents {

// {"name", "title", "description", "model" (each null when absent), "primary", "path"}; the
// instructions stay out.
MV_JSON_RECORD(CustomAgent);

struct AgentsListing {
    std::string dir;  // the global agents folder, stray bytes shown as U+FFFD
    std::vector<CustomAgent> agents;
};
MV_JSON_RECORD(AgentsListing);

}  // namespace morvellan_server::agents
