#include "provider/mcp/config/server.h"

#include "json/record.h"

namespace morvellan_server::provider::mcp::config {

MV_JSON_RECORD(McpServer) {
    static const auto d = json::record<McpServer>(
        "McpServer", {
                         json::optional_defaulted<&McpServer::command>("command").omit_if_none(),
                         json::defaulted<&McpServer::args>("args").omit_if_empty(),
                         json::defaulted<&McpServer::env>("env").omit_if_empty(),
                         json::optional_defaulted<&McpServer::url>("url").omit_if_none(),
                         json::defaulted<&McpServer::headers>("headers").omit_if_empty(),
                         json::defaulted<&McpServer::disabled>("disabled").omit_if_false(),
                         json::defaulted<&McpServer::disabledTools>("disabledTools").omit_if_empty(),
                         json::defaulted<&McpServer::share>("share").omit_if_false(),
                     });
    return d;
}

Result<std::optional<McpServer>> server_from_file_text(std::string_view text) {
    return json::from_text<std::optional<McpServer>>(text);
}

}  // namespace morvellan_server::provider::mcp::config
