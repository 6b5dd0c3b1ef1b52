#include "provider/mcp/relay/own_server.h"

#include <string>

#include "harness/tools/describe/catalogue.h"
#include "version.h"

namespace morvellan_server::provider::mcp::relay {
namespace {

const json::Value* member(const json::Value& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

}  // namespace

json::Value tool_result(const ToolOutput& output) {
    return {{"content", json::Value::array({{{"text", output.second}, {"type", "text"}}})}, {"isError", output.first}};
}

Result<json::Value> own_server_answer(std::string_view chat, std::string_view method, const json::Value& params,
                                      const CancelCheck& cancelled) {
    if (method == "ping") return json::Value::object();
    if (method == "initialize") {
        const json::Value* version = member(params, "protocolVersion");
        return json::Value{
            {"capabilities", {{"tools", json::Value::object()}}},
            {"protocolVersion",
             version && version->is_string() ? *version : json::Value(std::string(kDefaultProtocolVersion))},
            {"serverInfo", {{"name", std::string(kOwnServerName)}, {"version", std::string(kAppVersion)}}}};
    }
    if (method == "tools/list") {
        return json::Value{
            {"tools", json::Value::array({{{"description", harness::tools::describe::request_secret_description()},
                                           {"inputSchema", harness::tools::describe::request_secret_tool()},
                                           {"name", "request_secret"}}})}};
    }
    if (method == "tools/call") {
        const json::Value* name = member(params, "name");
        const json::Value* arguments = member(params, "arguments");
        const std::string tool = name && name->is_string() ? name->get<std::string>() : std::string();
        const std::optional<SecretRequestHandler> handler = secret_request_handler();
        if (!handler) return tool_result({true, std::string(kStillStarting)});
        return tool_result((*handler)(chat, tool, arguments ? *arguments : json::Value(), cancelled));
    }
    return fail("Morvellan's own server does not answer " + std::string(method));
}

}  // namespace morvellan_server::provider::mcp::relay
