#include "provider/mcp/pool/call_tool.h"

#include <memory>

#include "provider/mcp/pool/entry.h"
#include "provider/mcp/pool/pool.h"

namespace morvellan_server::provider::mcp::pool {
namespace {

std::string string_member(const json::Value& object, const char* name) {
    if (!object.is_object()) return {};
    auto found = object.find(name);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::string item_text(const json::Value& item) {
    if (!item.is_object()) return {};
    auto type = item.find("type");
    if (type == item.end() || !type->is_string()) return {};
    const std::string& kind = type->get_ref<const std::string&>();
    if (kind == "text") return string_member(item, "text");
    if (kind == "resource") {
        auto resource = item.find("resource");
        if (resource != item.end() && resource->is_object()) {
            if (auto text = resource->find("text"); text != resource->end() && text->is_string())
                return text->get<std::string>();
            return "(resource " + string_member(*resource, "uri") + ")";
        }
        return "(resource )";
    }
    if (kind == "resource_link") return "(resource " + string_member(item, "uri") + ")";
    return "(" + kind + " content left out)";
}

std::shared_ptr<PoolEntry> find_entry(std::string_view server) {
    PoolGuard pool = lock_pool();
    auto found = pool.map.find(std::string(server));
    return found == pool.map.end() ? nullptr : found->second;
}

}  // namespace

ToolOutput tool_output(const json::Value& result) {
    std::string text;
    if (result.is_object()) {
        if (auto content = result.find("content"); content != result.end() && content->is_array()) {
            bool first = true;
            for (const json::Value& item : *content) {
                if (!first) text += '\n';
                first = false;
                text += item_text(item);
            }
        }
        if (text.empty()) {
            if (auto structured = result.find("structuredContent");
                structured != result.end() && !structured->is_null())
                text = json::write_text(*structured);
        }
    }
    bool is_error = false;
    if (result.is_object()) {
        if (auto flag = result.find("isError"); flag != result.end() && flag->is_boolean())
            is_error = flag->get<bool>();
    }
    return {is_error, std::move(text)};
}

ToolOutput call_tool(std::string_view server, std::string_view tool, const json::Value& arguments,
                     const CancelCheck& cancelled) {
    const std::shared_ptr<PoolEntry> entry = find_entry(server);
    if (!entry) return {true, "The MCP server " + std::string(server) + " is not running"};
    const json::Value params = {{"arguments", arguments}, {"name", tool}};
    Result<std::shared_ptr<McpClient>> client = client_for(*entry);
    if (!client) return {true, client.error()};
    Result<json::Value> answer = request(**client, "tools/call", params, kCallLimit, cancelled);
    if (!answer) {
        const std::string first = answer.error();
        if ((*client)->transport->can_answer() || (cancelled && cancelled())) return {true, first};
        {
            // A restart by another caller in the meantime is kept, not started a second time.
            std::lock_guard guard(entry->lock);
            auto* running = std::get_if<Running>(&entry->state);
            if (!running || !running->client->transport->can_answer()) entry->state = NotStarted{};
        }
        client = client_for(*entry);
        if (!client) return {true, client.error()};
        answer = request(**client, "tools/call", params, kCallLimit, cancelled);
        if (!answer) return {true, first};
    }
    return tool_output(*answer);
}

Result<std::vector<ToolInfo>> list_tools_once(const config::McpServer& server) {
    return list_tools_once(server, kStartLimit);
}

Result<std::vector<ToolInfo>> list_tools_once(const config::McpServer& server, std::chrono::nanoseconds start_limit) {
    const std::unique_ptr<McpClient> client =
        MV_TRY(connect(server, std::make_shared<NotificationSubscribers>(), start_limit));
    std::vector<ToolInfo> tools;
    tools.reserve(client->tools.size());
    for (const ListedTool& tool : client->tools) tools.push_back({tool.name, tool.description});
    return tools;
}

}  // namespace morvellan_server::provider::mcp::pool
