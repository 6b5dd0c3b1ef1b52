// The MCP client of one running server: its transport, the handshake, the tools listed once, and
// requests with a time limit, a cancel check and cancellation.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "provider/mcp/config/server.h"
#include "provider/mcp/pool/subscribers.h"
#include "provider/mcp/pool/transport.h"
#include "result.h"

namespace morvellan_server::provider::mcp::pool {

struct ListedTool {
    std::string name;
    std::string description;   // empty unless the server gave a text
    json::Value input_schema;  // an object, without a top-level "$schema"
    bool read_only = false;
};

// The tool as the client keeps it; none when its "name" is no text.
std::optional<ListedTool> listed_tool(const json::Value& tool);

struct McpClient {
    std::unique_ptr<Transport> transport;
    std::vector<ListedTool> tools;
    json::Value initialize_result;
    std::atomic<std::uint64_t> next_id{1};
};

// True once the caller no longer wants the answer.
using CancelCheck = std::function<bool()>;

inline constexpr std::chrono::seconds kStartLimit{90};
inline constexpr std::chrono::seconds kCallLimit{600};
// A server that pages for ever would hold its entry's lock for ever.
inline constexpr int kMaxToolPages = 1000;

// The "result" of the method's answer, or the error text. Null params send no "params".
Result<json::Value> request(McpClient& client, std::string_view method, const json::Value& params,
                            std::chrono::nanoseconds limit, const CancelCheck& cancelled);

// Tells the server the request was abandoned; nothing waits for it.
void cancel_request(McpClient& client, std::uint64_t id, std::string_view reason);

// The error, followed by ": " and a process server's recent standard error when there is any.
std::string with_stderr_tail(McpClient& client, std::string error);

// Starts the transport (the command wins over a URL), greets the server and lists its tools.
// The start limit is kStartLimit unless a test shortens it.
Result<std::unique_ptr<McpClient>> connect(const config::McpServer& server,
                                           std::shared_ptr<NotificationSubscribers> subscribers);
Result<std::unique_ptr<McpClient>> connect(const config::McpServer& server,
                                           std::shared_ptr<NotificationSubscribers> subscribers,
                                           std::chrono::nanoseconds start_limit);

}  // namespace morvellan_server::provider::mcp::pool
