// The real MCP SDK client of the test peers (its Client over StdioClientTransport), run by node
// with this test binary's "--mcp-proxy" as its server process.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/value.h"
#include "provider/mcp/relay/lines.h"
#include "provider/mcp/relay/relay_support.h"
#include "support/test_dir.h"
#include "system/helpers.h"
#include "system/process/process.h"

namespace morvellan_test {

namespace sdk_process = morvellan_server::system::process;
using morvellan_server::provider::mcp::relay::LineReader;

// Runs the steps of STEPS one after the other, printing one line per step; a step "wait" reads one
// line of its own standard input first, so the test can act between two steps.
inline constexpr const char* kSdkClient = R"JS(
const path = require('path');
const sdk = path.join(process.env.PEERS, 'node_modules/@modelcontextprotocol/sdk/dist/cjs');
const { Client } = require(path.join(sdk, 'client/index.js'));
const { StdioClientTransport } = require(path.join(sdk, 'client/stdio.js'));
const [command, ...args] = JSON.parse(process.env.PROXY_COMMAND);
const steps = JSON.parse(process.env.STEPS);
const lines = require('readline').createInterface({ input: process.stdin });
const waiting = [];
lines.on('line', () => { const next = waiting.shift(); if (next) next(); });
const print = (v) => process.stdout.write(JSON.stringify(v) + '\n');
(async () => {
  const client = new Client({ name: 'relay-test', version: '1' });
  await client.connect(new StdioClientTransport({ command, args, stderr: 'inherit' }));
  print({ version: client.getServerVersion() });
  for (const step of steps) {
    try {
      if (step.op === 'wait') { await new Promise((r) => waiting.push(r)); print({ waited: true }); }
      else if (step.op === 'list') print({ ok: await client.listTools() });
      else if (step.op === 'resources') print({ ok: await client.listResources() });
      else if (step.op === 'call') {
        const progress = [];
        const options = { timeout: 120000 };
        if (step.progress) options.onprogress = (p) => progress.push(p);
        const result = await client.callTool({ name: step.name, arguments: step.arguments || {} }, undefined, options);
        print({ ok: result, progress });
      }
    } catch (e) { print({ error: String(e && e.message || e) }); }
  }
  await client.close();
  process.exit(0);
})().catch((e) => { print({ fatal: String(e && e.stack || e) }); process.exit(1); });
)JS";

class SdkClient {
public:
    SdkClient(const std::filesystem::path& peers, const std::vector<std::string>& proxy_args,
              const morvellan_server::json::Value& steps) {
        const std::filesystem::path script = morvellan_test::test_dir() / "sdk-client.js";
        morvellan_test::write_file(script, kSdkClient);
        morvellan_server::json::Value command = morvellan_server::json::Value::array(
            {std::filesystem::read_symlink("/proc/self/exe").string(), "--mcp-proxy"});
        for (const std::string& arg : proxy_args) command.push_back(arg);
        sdk_process::Command run;
        run.program = "node";
        run.args = {script.string()};
        run.set_env("PEERS", peers.string()).set_env("PROXY_COMMAND", command.dump()).set_env("STEPS", steps.dump());
        run.stdin_stream = sdk_process::PipeStream{};
        run.stdout_stream = sdk_process::PipeStream{};
        auto child = sdk_process::spawn(run);
        if (child) child_.emplace(std::move(*child));
        if (child_) reader_.emplace(child_->stdout_pipe().get());
    }
    bool started() const { return child_.has_value(); }
    morvellan_server::json::Value next() {
        std::string line;
        if (!reader_ ||
            reader_->next(line, std::string::npos,
                          std::chrono::steady_clock::now() + morvellan_test::kRelayHangGuard) != LineReader::Got::Line)
            return "no line";
        auto value = morvellan_server::json::parse(line);
        return value ? *value : morvellan_server::json::Value(line);
    }
    void go() { (void)sdk_process::write_all(child_->stdin_pipe(), "go\n"); }
    int finish() {
        child_->stdin_pipe().reset();
        auto status =
            child_->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(morvellan_test::kRelayHangGuard));
        return status && *status && (*status)->code ? *(*status)->code : -1;
    }

private:
    std::optional<sdk_process::Child> child_;
    std::optional<LineReader> reader_;
};

inline std::filesystem::path peers_dir(const std::filesystem::path& program) {
    // node_modules/.bin/<x> resolves into node_modules/<package>/...; the peers folder holds node_modules.
    for (std::filesystem::path at = program; at.has_parent_path() && at != at.parent_path(); at = at.parent_path()) {
        if (at.filename() == "node_modules") return at.parent_path();
    }
    return {};
}

}  // namespace morvellan_test
