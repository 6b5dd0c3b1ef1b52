#include "provider/mcp/config/server.h"

#include "json/record.h"
#include "json/value.h"
#include "json/writer.h"
#include "utf8/space.h"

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

std::string server_file_text(const McpServer& server) {
    // The codec writes the record's own order; the ordered parse keeps it through the pretty writer.
    const std::string compact = json::to_text(server);
    auto ordered = json::parse_ordered(compact);
    return ordered ? json::pretty_text(*ordered) : compact;
}

MV_JSON_RECORD(Secrets) {
    static const auto d = json::record<Secrets>("Secrets", {
                                                               json::defaulted<&Secrets::env>("env"),
                                                               json::defaulted<&Secrets::headers>("headers"),
                                                           });
    return d;
}

std::string secrets_text(const Secrets& secrets) { return json::to_text(secrets); }

Result<Secrets> secrets_from_text(std::string_view text) { return json::from_text<Secrets>(text); }

MV_JSON_RECORD(McpToolSummary) {
    static const auto d =
        json::record<McpToolSummary>("McpToolSummary", {
                                                           json::required<&McpToolSummary::name>("name"),
                                                           json::required<&McpToolSummary::description>("description"),
                                                       });
    return d;
}

std::string entry_json_text(const McpServerEntry& entry) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("name");
    w.string(entry.name);
    const std::string members = json::to_text(entry.server);  // "{...}" in the record's order
    if (members.size() > 2) w.raw(std::string_view(members).substr(1, members.size() - 2));
    w.key("status");
    w.string(entry.status);
    w.key("tools");
    w.raw(json::to_text(entry.tools));
    w.key("error");
    if (entry.error)
        w.string(*entry.error);
    else
        w.null();
    w.key("identity");
    w.string(entry.identity);
    w.key("file");
    w.string(entry.file);
    w.end_object();
    return out;
}

std::string_view launch_command(const McpServer& server) {
    return server.command ? utf8::trim_space(*server.command) : std::string_view();
}

bool same_launch(const McpServer& a, const McpServer& b) {
    if (!a.command || !b.command) return false;
    return launch_command(a) == launch_command(b) && a.args == b.args && a.env == b.env;
}

}  // namespace morvellan_server::provider::mcp::config
