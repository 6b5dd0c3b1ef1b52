// What the CLI MCP tests share: entries as text lines, and Codex's own listing of its servers.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "json/codec.h"
#include "json/value.h"
#include "provider/mcp/clis/records.h"
#include "support/test_dir.h"
#include "system/process/capture.h"
#include "system/process/process.h"

namespace morvellan_test {

// One line per entry: scope, name, project, approval, file (below the test folder), the server.
inline std::string entry_lines(const std::vector<morvellan_server::provider::mcp::clis::CliMcpEntry>& entries) {
    const std::string base = test_dir().string() + "/";
    std::string out;
    for (const auto& e : entries) {
        std::string file = e.file.string();
        if (file.starts_with(base)) file = file.substr(base.size());
        out += e.scope + " " + e.name + " " + e.project.value_or("-") + (e.approved ? " yes " : " no ") + file + " " +
               morvellan_server::json::to_text(e.server) + "\n";
    }
    return out;
}

// `codex <args> mcp list --json` parsed, or null with why in `why`.
inline morvellan_server::json::Value codex_mcp_list(const std::filesystem::path& codex, std::vector<std::string> args,
                                                    std::string& why) {
    namespace ms = morvellan_server;
    args.insert(args.end(), {"mcp", "list", "--json"});
    ms::system::process::Command command{codex.string(), args};
    command.stdout_stream = ms::system::process::PipeStream{};
    auto child = ms::system::process::spawn(command);
    if (!child) {
        why = child.error();
        return nullptr;
    }
    auto capture = ms::system::process::capture_output(
        *child, {.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120)});
    if (!capture) {
        why = capture.error();
        return nullptr;
    }
    auto listed = ms::json::parse(capture->out);
    if (!listed || !listed->is_array()) {
        why = "not a list: " + capture->out;
        return nullptr;
    }
    return *listed;
}

}  // namespace morvellan_test
