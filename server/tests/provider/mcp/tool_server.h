// A small MCP server in node that lists the tools its TOOLS variable names (a JSON array of
// {name, readOnly}) and answers each call with the call's arguments as text; the call "die" ends
// it. Each start carries the test's marker, so the tests can count its processes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "json/value.h"
#include "provider/mcp/config/server.h"
#include "support/test_dir.h"
#include "system/helpers.h"

namespace morvellan_test {

inline constexpr const char* kToolServer = R"JS(
const tools = JSON.parse(process.env.TOOLS || '[]').map((t) => ({
  name: t.name, description: 'about ' + t.name, inputSchema: { type: 'object', properties: {} },
  annotations: { readOnlyHint: !!t.readOnly } }));
const send = (m) => process.stdout.write(JSON.stringify(m) + '\n');
let buffer = '';
process.stdin.on('data', (chunk) => {
  buffer += chunk;
  let at;
  while ((at = buffer.indexOf('\n')) >= 0) {
    const line = buffer.slice(0, at);
    buffer = buffer.slice(at + 1);
    let m;
    try { m = JSON.parse(line); } catch (e) { continue; }
    if (m.method === 'initialize') send({ jsonrpc: '2.0', id: m.id, result: { protocolVersion: '2025-06-18', capabilities: {} } });
    else if (m.method === 'tools/list') send({ jsonrpc: '2.0', id: m.id, result: { tools } });
    else if (m.method === 'tools/call') {
      if (m.params.name === 'die') process.exit(1);
      send({ jsonrpc: '2.0', id: m.id, result: { content: [{ type: 'text', text: JSON.stringify(m.params.arguments) }] } });
    }
  }
});
process.stdin.on('end', () => process.exit(0));
)JS";

struct ListedToolSpec {
    std::string name;
    bool read_only = false;
};

inline morvellan_server::provider::mcp::config::McpServer tool_server(const std::vector<ListedToolSpec>& tools) {
    const std::filesystem::path script = test_dir() / "tool-server.js";
    if (!std::filesystem::exists(script)) write_file(script, kToolServer);
    morvellan_server::json::Value list = morvellan_server::json::Value::array();
    for (const ListedToolSpec& tool : tools) list.push_back({{"name", tool.name}, {"readOnly", tool.read_only}});
    morvellan_server::provider::mcp::config::McpServer server;
    server.command = "node";
    server.args = {script.string()};
    server.env = {{"TOOLS", list.dump()}, {"MORVELLAN_TEST_MARK", test_marker()}};
    return server;
}

}  // namespace morvellan_test
