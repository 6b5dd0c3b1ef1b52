#include "commands/agents.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "agents/chat/roles.h"
#include "command_table/handler.h"
#include "provider/antigravity/install.h"
#include "provider/claude/cli/info.h"
#include "provider/codex/info.h"
#include "provider/probe/status.h"
#include "server.h"
#include "types/agent_kind.h"

namespace morvellan::commands {

namespace ms = morvellan_server;
namespace cli_info = morvellan_server::provider::cli_info;
using command_table::arg;
using command_table::handler;
using command_table::state;
using morvellan_server::types::AgentKind;
using Text = std::string;
using OptionalText = std::optional<std::string>;
using ServerRef = const std::shared_ptr<ms::Server>&;

std::optional<cli_info::CliCommand> diagnostic_named(std::string_view name) {
    if (name == "doctor") return cli_info::CliCommand::Doctor;
    if (name == "mcp") return cli_info::CliCommand::McpList;
    if (name == "plugins") return cli_info::CliCommand::PluginList;
    return std::nullopt;
}

namespace {

// The name is checked before any program runs.
template <class Run>
ms::Result<std::string> diagnostic(std::string_view program, const std::string& name, Run run) {
    const std::optional<cli_info::CliCommand> command = diagnostic_named(name);
    if (!command) return ms::fail("There is no " + std::string(program) + " command named " + name);
    return run(*command);
}

}  // namespace

ms::Status register_agent_commands(command_table::CommandTable& table) {
    MV_TRY(table.set_body("set_thread_role",
                          handler(state<ms::Server>("server"), arg<Text>("id"), arg<OptionalText>("role"),
                                  [](ServerRef s, const Text& id, OptionalText role) {
                                      return ms::agents::chat::set_thread_role(
                                          {*s->store, s->events, *s->custom_agents}, id, std::move(role));
                                  })));
    MV_TRY(table.set_body("detect_agent", handler(arg<AgentKind>("kind"), [](AgentKind kind) {
                              return ms::provider::probe::detect_agent(kind);
                          })));
    // The server is read only so that a shell without one is refused as with any other command.
    MV_TRY(table.set_body("install_cli", handler(state<ms::Server>("server"), arg<AgentKind>("kind"),
                                                 [](const std::shared_ptr<ms::Server>&, AgentKind kind) {
                                                     return ms::provider::antigravity::install_cli(kind);
                                                 })));
    MV_TRY(table.set_body("claude_info", handler([] { return ms::provider::claude::cli::claude_cli_info(); })));
    MV_TRY(table.set_body("codex_info", handler([] { return ms::provider::codex::codex_info(); })));
    MV_TRY(table.set_body("claude_command", handler(arg<std::string>("kind"), [](const std::string& name) {
                              return diagnostic("Claude", name, ms::provider::claude::cli::claude_command_output);
                          })));
    return table.set_body("codex_command", handler(arg<std::string>("kind"), [](const std::string& name) {
                              return diagnostic("Codex", name, ms::provider::codex::codex_command);
                          }));
}

}  // namespace morvellan::commands
