// The own server in OpenCode's configuration; OpenCode gets no relayed servers.
#include <utility>

#include "provider/mcp/clis/clis.h"

namespace morvellan_server::provider::mcp::clis {

std::optional<json::Value> opencode_mcp_config(std::string_view chat_id) {
    auto proxy = proxy_command(chat_id);
    if (!proxy) return std::nullopt;
    json::Value command = json::Value::array();
    command.push_back(std::move(proxy->program));
    for (auto& arg : proxy->args) command.push_back(std::move(arg));
    json::Value own = json::Value::object();
    own["command"] = std::move(command);
    own["enabled"] = true;
    own["timeout"] = 3'900'000;
    own["type"] = "local";
    json::Value mcp = json::Value::object();
    mcp[std::string(kOwnServer)] = std::move(own);
    json::Value out = json::Value::object();
    out["mcp"] = std::move(mcp);
    return out;
}

}  // namespace morvellan_server::provider::mcp::clis
