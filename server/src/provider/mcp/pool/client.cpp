#include "provider/mcp/pool/client.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "provider/mcp/http/http.h"
#include "provider/mcp/stdio/stdio.h"
#include "version.h"

namespace morvellan_server::provider::mcp::pool {
namespace {

using Clock = std::chrono::steady_clock;

json::Value request_message(std::uint64_t id, std::string_view method, const json::Value& params) {
    json::Value message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) message["params"] = params;
    return message;
}

Result<json::Value> answer_of(json::Value response) {
    if (response.is_object()) {
        if (auto error = response.find("error"); error != response.end()) {
            if (error->is_object()) {
                if (auto message = error->find("message"); message != error->end() && message->is_string())
                    return fail(message->get<std::string>());
            }
            return fail(json::write_text(*error));
        }
        if (auto result = response.find("result"); result != response.end()) return std::move(*result);
    }
    return json::Value();
}

std::string whole_seconds(std::chrono::nanoseconds limit) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

json::Value initialize_params() {
    return {{"protocolVersion", "2025-06-18"},
            {"capabilities", json::Value::object()},
            {"clientInfo", {{"name", "Morvellan"}, {"version", kAppVersion}}}};
}

Result<std::unique_ptr<Transport>> start_transport(const config::McpServer& server,
                                                   std::shared_ptr<NotificationSubscribers> subscribers) {
    if (server.command) {
        return std::unique_ptr<Transport>(
            MV_TRY(stdio::spawn_server(*server.command, server.args, server.env, std::move(subscribers))));
    }
    if (server.url)
        return std::unique_ptr<Transport>(http::connect(*server.url, server.headers, std::move(subscribers)));
    return fail("No command or URL");
}

}  // namespace

std::optional<ListedTool> listed_tool(const json::Value& tool) {
    if (!tool.is_object()) return std::nullopt;
    auto name = tool.find("name");
    if (name == tool.end() || !name->is_string()) return std::nullopt;
    ListedTool out;
    out.name = name->get<std::string>();
    if (auto d = tool.find("description"); d != tool.end() && d->is_string()) out.description = d->get<std::string>();
    if (auto schema = tool.find("inputSchema"); schema != tool.end() && schema->is_object()) {
        out.input_schema = *schema;
        out.input_schema.erase("$schema");
    } else {
        out.input_schema = {{"type", "object"}, {"properties", json::Value::object()}};
    }
    if (auto a = tool.find("annotations"); a != tool.end() && a->is_object()) {
        if (auto hint = a->find("readOnlyHint"); hint != a->end() && hint->is_boolean())
            out.read_only = hint->get<bool>();
    }
    return out;
}

Result<json::Value> request(McpClient& client, std::string_view method, const json::Value& params,
                            std::chrono::nanoseconds limit, const CancelCheck& cancelled) {
    const std::uint64_t id = client.next_id.fetch_add(1);
    const Clock::time_point deadline = Clock::now() + limit;
    std::optional<AnswerItem> item;
    switch (client.transport->call(id, request_message(id, method, params), deadline, cancelled, item)) {
        case CallEnd::Answered: return item->ok() ? answer_of(std::move(*item).value()) : std::move(*item);
        case CallEnd::Closed: return fail("The MCP server exited");
        case CallEnd::Cancelled:
            cancel_request(client, id, "The turn was stopped");
            return fail("The turn was stopped");
        case CallEnd::TimedOut: break;
    }
    cancel_request(client, id, "Timed out");
    return fail("The MCP server did not answer in " + whole_seconds(limit) + " s");
}

void cancel_request(McpClient& client, std::uint64_t id, std::string_view reason) {
    const json::Value notice = {
        {"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", id}, {"reason", reason}}}};
    client.transport->cancel(id, notice);
}

std::string with_stderr_tail(McpClient& client, std::string error) {
    const std::string tail = client.transport->start_error_detail();
    if (tail.empty()) return error;
    return error + ": " + tail;
}

Result<std::unique_ptr<McpClient>> connect(const config::McpServer& server,
                                           std::shared_ptr<NotificationSubscribers> subscribers) {
    return connect(server, std::move(subscribers), kStartLimit);
}

Result<std::unique_ptr<McpClient>> connect(const config::McpServer& server,
                                           std::shared_ptr<NotificationSubscribers> subscribers,
                                           std::chrono::nanoseconds start_limit) {
    auto client = std::make_unique<McpClient>();
    client->transport = MV_TRY(start_transport(server, std::move(subscribers)));
    const CancelCheck never;
    // A failed start ends the client, and with it the process, when this returns.
    const auto with_detail = [&](Error e) { return fail(with_stderr_tail(*client, std::move(e.message))); };
    client->initialize_result =
        MV_TRY_WITH(request(*client, "initialize", initialize_params(), start_limit, never), with_detail);
    client->transport->send_notification({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    std::optional<std::string> cursor;
    for (int page = 0;; ++page) {
        if (page == kMaxToolPages) {
            return fail("The MCP server kept listing tools after " + std::to_string(kMaxToolPages) + " pages");
        }
        json::Value params = json::Value::object();
        if (cursor) params["cursor"] = *cursor;
        const json::Value result = MV_TRY_WITH(request(*client, "tools/list", params, start_limit, never), with_detail);
        if (!result.is_object()) break;
        if (auto tools = result.find("tools"); tools != result.end() && tools->is_array()) {
            for (const json::Value& tool : *tools) {
                if (std::optional<ListedTool> listed = listed_tool(tool)) client->tools.push_back(std::move(*listed));
            }
        }
        auto next = result.find("nextCursor");
        if (next == result.end() || !next->is_string()) break;
        cursor = next->get<std::string>();
    }
    return client;
}

}  // namespace morvellan_server::provider::mcp::pool
