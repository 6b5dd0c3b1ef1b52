// A small MCP server in node that writes one line to COUNT_LOG at every start, so tests can count
// how often a server was probed. Its mode: "plain" lists one tool; "gate" answers only once the
// GATE file exists; "grandchild" leaves a detached grandchild first; "hang" leaves one and never
// answers; "refused" fails its start with a text that holds "answered 403".
#pragma once

#include <filesystem>
#include <string>

#include "provider/mcp/config/server.h"
#include "support/test_dir.h"
#include "system/helpers.h"

namespace morvellan_test {

inline constexpr const char* kCountingServer = R"JS(
const fs = require('fs');
const { spawn } = require('child_process');
const mode = process.argv[2] || 'plain';
fs.appendFileSync(process.env.COUNT_LOG, mode + '\n');
if (mode === 'grandchild' || mode === 'hang')
  spawn('sleep', ['1000'], { stdio: ['ignore', 'inherit', 'inherit'], detached: true }).unref();
const send = (m) => process.stdout.write(JSON.stringify(m) + '\n');
const gated = (then) => {
  if (mode !== 'gate' || fs.existsSync(process.env.GATE)) return then();
  setTimeout(() => gated(then), 20);
};
let buffer = '';
process.stdin.on('data', (chunk) => {
  buffer += chunk;
  let at;
  while ((at = buffer.indexOf('\n')) >= 0) {
    const line = buffer.slice(0, at);
    buffer = buffer.slice(at + 1);
    let m;
    try { m = JSON.parse(line); } catch (e) { continue; }
    if (mode === 'hang') continue;
    if (m.method === 'initialize') {
      if (mode === 'refused') send({ jsonrpc: '2.0', id: m.id, error: { code: 1, message: 'the vault answered 403 to us' } });
      else gated(() => send({ jsonrpc: '2.0', id: m.id, result: { protocolVersion: '2025-06-18', capabilities: {} } }));
    } else if (m.method === 'tools/list') {
      send({ jsonrpc: '2.0', id: m.id, result: { tools: [{ name: 'look', description: 'about ' + mode }] } });
    }
  }
});
process.stdin.on('end', () => process.exit(0));
)JS";

// The counting server in the mode, its starts written to `count_log`, marked with the test's
// marker so that its processes can be counted.
inline morvellan_server::provider::mcp::config::McpServer counting_server(const std::string& mode,
                                                                          const std::filesystem::path& count_log) {
    const std::filesystem::path script = test_dir() / "counting-mcp.js";
    if (!std::filesystem::exists(script)) write_file(script, kCountingServer);
    morvellan_server::provider::mcp::config::McpServer server;
    server.command = "node";
    server.args = {script.string(), mode};
    server.env = {{"COUNT_LOG", count_log.string()},
                  {"GATE", (test_dir() / "gate").string()},
                  {"MORVELLAN_TEST_MARK", test_marker()}};
    return server;
}

}  // namespace morvellan_test
