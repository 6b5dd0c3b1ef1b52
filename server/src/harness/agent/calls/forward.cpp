#include "harness/agent/calls/forward.h"

#include "harness/agent/calls/permission.h"
#include "harness/agent/turn/agent_turn.h"
#include "harness/agent/turn/event.h"
#include "harness/agent/turn/input.h"
#include "json/lenient.h"
#include "json/value.h"

namespace morvellan_server::harness::agent::calls {
namespace {

ToolResult forward(turn::AgentTurn& turn, std::string_view id, std::string_view server, std::string_view tool,
                   const json::Value& arguments, std::string_view ended) {
    turn::write_event(json::Value{{"type", "api.mcp_call"},
                                  {"id", std::string(id)},
                                  {"server", std::string(server)},
                                  {"tool", std::string(tool)},
                                  {"arguments", arguments}});
    auto reply = turn::wait_for_reply(turn, id);
    if (!reply) return {.error = true, .text = std::string(ended)};
    ToolResult result{.error = json::lenient::is_true(*reply, "error")};
    if (auto found = reply->find("output"); found != reply->end() && found->is_string())
        result.text = std::move(found->get_ref<std::string&>());
    return result;
}

}  // namespace

ToolResult forward_to_app(turn::AgentTurn& turn, std::string_view id, std::string_view tool,
                          const json::Value& arguments, std::string_view ended) {
    return forward(turn, id, kOwnServer, tool, arguments, ended);
}

ToolResult call_mcp_tool(turn::AgentTurn& turn, std::string_view id, const provider::mcp::McpTool& entry,
                         const json::Value& arguments) {
    const auto permission = mcp_permission(entry, arguments, turn.request.mode);
    if (!ask_permission(turn, id, permission.title, permission.detail, permission.resources, permission.kind,
                        permission.ask))
        return {.error = true, .text = std::string(kDenied)};
    return forward(turn, id, entry.server, entry.tool, arguments, kEndedBeforeTool);
}

}  // namespace morvellan_server::harness::agent::calls
