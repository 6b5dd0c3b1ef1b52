// A small MCP server in node for what the real ones cannot be made to do: it speaks JSON-RPC
// lines, records every line it receives in MCP_LOG, and misbehaves as its mode says.
#pragma once

#include <filesystem>
#include <string>

#include "provider/mcp/config/server.h"
#include "support/test_dir.h"
#include "system/helpers.h"

namespace morvellan_test {

inline constexpr const char* kStandInServer = R"JS(
const fs = require('fs');
const { spawn } = require('child_process');
const mode = process.argv[2] || 'plain';
const log = process.env.MCP_LOG;
const send = (m) => process.stdout.write(JSON.stringify(m) + '\n');
let buffer = '';
let pages = 0;
process.stdin.on('data', (chunk) => {
  buffer += chunk;
  let at;
  while ((at = buffer.indexOf('\n')) >= 0) {
    const line = buffer.slice(0, at);
    buffer = buffer.slice(at + 1);
    if (log) fs.appendFileSync(log, line + '\n');
    let m;
    try { m = JSON.parse(line); } catch (e) { continue; }
    handle(m);
  }
});
process.stdin.on('end', () => { if (mode !== 'linger') process.exit(0); });
function handle(m) {
  if (m.method === 'initialize') {
    if (mode === 'stderr') {
      process.stderr.write('x'.repeat(3000) + '\n' + 'é'.repeat(1000) + 'end of it\n', () =>
        send({ jsonrpc: '2.0', id: m.id, error: { code: -1, message: 'no start' } }));
      return;
    }
    if (mode === 'blank-stderr') {
      process.stderr.write('  \n\t\n', () => send({ jsonrpc: '2.0', id: m.id, error: { code: 5 } }));
      return;
    }
    if (mode === 'bad-stderr-start') {
      process.stderr.write(Buffer.concat([Buffer.from([0xff, 0x0a]), Buffer.from('after the bad line\n')]), () =>
        send({ jsonrpc: '2.0', id: m.id, error: { code: -1, message: 'no start' } }));
      return;
    }
    return send({ jsonrpc: '2.0', id: m.id, result: { protocolVersion: '2025-06-18', capabilities: {} } });
  }
  if (m.method === 'notifications/initialized' && mode === 'asks') {
    send({ jsonrpc: '2.0', id: 'p-1', method: 'ping' });
    send({ jsonrpc: '2.0', id: 7, method: 'roots/list' });
    send({ jsonrpc: '2.0', id: 8, method: 5 });
    send({ jsonrpc: '2.0', id: null, method: 'x' });
    send({ jsonrpc: '2.0', id: null });
    send([{ jsonrpc: '2.0', id: 9, method: 'ping' }]);
    send({ jsonrpc: '2.0', method: 'notifications/message', params: { level: 'info' } });
    return;
  }
  if (m.method === 'tools/list') {
    if (mode === 'endless') return send({ jsonrpc: '2.0', id: m.id, result: { tools: [], nextCursor: 'again' } });
    if (mode === 'pages') {
      pages += 1;
      const tools = [{ name: 'p' + pages, inputSchema: { $schema: 's', type: 'object', properties: { a: { $schema: 'k' } } } },
                     { name: 5 }, { description: 'no name' }];
      const result = pages === 1 ? { tools, nextCursor: '' } : pages === 2 ? { tools: 'none', nextCursor: 'c2' }
                   : { tools: [{ name: 'last', description: 3, inputSchema: [], annotations: { readOnlyHint: 'true' } }], nextCursor: 7 };
      return send({ jsonrpc: '2.0', id: m.id, result });
    }
    return send({ jsonrpc: '2.0', id: m.id, result: { tools: [{ name: 'hang' }, { name: 'close' }] } });
  }
  if (m.method === 'tools/call') {
    const name = m.params && m.params.name;
    if (name === 'hang') return;
    if (name === 'close') { fs.closeSync(1); setInterval(() => {}, 1000); return; }
    if (name === 'exit') process.exit(3);
    if (name === 'bad-stderr') {
      // More than a pipe holds after a line that is not UTF-8: it goes through only while read.
      process.stderr.write(Buffer.from([0xff, 0xfe, 0x0a]));
      return process.stderr.write('y'.repeat(1 << 18) + '\n', (err) => {
        if (err) process.exit(4);
        send({ jsonrpc: '2.0', id: m.id, result: { after: 'stderr' } });
      });
    }
    if (name === 'bad-utf8') { process.stdout.write(Buffer.from([0xff, 0xfe, 0x0a])); return send({ jsonrpc: '2.0', id: m.id, result: {} }); }
    if (name === 'big-line') {
      const piece = Buffer.alloc(1 << 20, 'a');
      let left = 100;
      const more = () => {
        while (left > 0) { left -= 1; if (!process.stdout.write(piece)) return process.stdout.once('drain', more); }
        process.stdout.write('\n');
        send({ jsonrpc: '2.0', id: m.id, result: { after: 'big' } });
      };
      return more();
    }
    if (name === 'grandchild') {
      spawn('sleep', ['1000'], { stdio: ['ignore', 'inherit', 'inherit'], detached: true }).unref();
      return send({ jsonrpc: '2.0', id: m.id, result: { started: true } });
    }
    if (name === 'both') return send({ jsonrpc: '2.0', id: m.id, result: 1, error: { code: 1, message: 'both' } });
    if (name === 'bare-error') return send({ jsonrpc: '2.0', id: m.id, error: { code: 4, data: [1] } });
    if (name === 'neither') return send({ jsonrpc: '2.0', id: m.id });
    if (name === 'stray') {
      send({ jsonrpc: '2.0', id: 999, result: 'nobody' });
      send({ jsonrpc: '2.0', id: -1, result: 'neg' });
      send({ jsonrpc: '2.0', id: m.id + 0.5, result: 'frac' });
      send({ jsonrpc: '2.0', id: String(m.id), result: 'text' });
      process.stdout.write('\n' + JSON.stringify({ jsonrpc: '2.0', id: m.id, result: 'crlf' }) + '\r\n');
      return;
    }
    return send({ jsonrpc: '2.0', id: m.id, result: { echo: m.params } });
  }
}
)JS";

// The stand-in as a server record: node running the script in the given mode, its received lines
// going to `log`.
inline morvellan_server::provider::mcp::config::McpServer standin_server(const std::string& mode,
                                                                         const std::filesystem::path& log) {
    const std::filesystem::path script = test_dir() / "standin-mcp.js";
    write_file(script, kStandInServer);
    morvellan_server::provider::mcp::config::McpServer server;
    server.command = "node";
    server.args = {script.string(), mode};
    server.env = {{"MCP_LOG", log.string()}};
    return server;
}

}  // namespace morvellan_test
