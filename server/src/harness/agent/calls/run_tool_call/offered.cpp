// Which tool names the turn offered the model.
#include <string>

#include "harness/agent/calls/run_tool_call.h"
#include "harness/agent/turn/agent_turn.h"
#include "json/value.h"

namespace morvellan_server::harness::agent::calls {

bool offered(const turn::AgentTurn& turn, std::string_view name) {
    for (const json::Value& tool : turn.tools) {
        const auto function = tool.find("function");
        if (function == tool.end() || !function->is_object()) continue;
        const auto named = function->find("name");
        if (named != function->end() && named->is_string() && named->get_ref<const std::string&>() == name) return true;
    }
    return false;
}

}  // namespace morvellan_server::harness::agent::calls
