#include "commands/agents.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/agents_listing.h"
#include "agents/chat/roles.h"
#include "agents/create.h"
#include "command_table/page.h"
#include "command_table/path_text.h"
#include "commands/support/blocking.h"
#include "commands/support/command_file.h"
#include "commands/support/open.h"
#include "commands/support/open_listed.h"
#include "json/codec.h"
#include "provider/antigravity/install.h"
#include "provider/claude/cli/info.h"
#include "provider/codex/info.h"
#include "provider/probe/status.h"
#include "types/agent_kind.h"
#include "utf8/utf8.h"

namespace morvellan::commands {

namespace cli_info = morvellan_server::provider::cli_info;
using morvellan_server::types::AgentKind;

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

std::string agents_dir_text(const ms::Server& server) {
    return ms::utf8::lossy(server.custom_agents->folder().string());
}

// Only a file the listing reports: the path comes from the page, and an editor opens anything.
ms::Status open_agent(const command_table::AppHandle& app, ms::Server& server, const std::string& path,
                      const OptionalText& project_id) {
    constexpr std::string_view kNotAnAgent = "That is not an agent";
    const std::vector<ms::agents::CustomAgent> agents = server.list_agents(project_id);
    const bool listed =
        std::any_of(agents.begin(), agents.end(), [&](const ms::agents::CustomAgent& a) { return a.path == path; });
    if (!listed) return ms::fail(std::string(kNotAnAgent));
    return support::open_listed_file(app, path, kNotAnAgent);
}

ms::Status create_agent(const command_table::AppHandle& app, const std::shared_ptr<ms::Server>& server,
                        const std::string& name) {
    const std::string dir = agents_dir_text(*server);
    MV_TRY(support::run_blocking([&] { return ms::agents::create_agent_file(*server->custom_agents, name); }));
    return support::open_in_code_editor(app, dir, name + ".md");
}

// The listing goes to the page as the folder's watcher finds a changed list; a later call's
// subscriber replaces this one.
ms::agents::AgentsListing watch_agents(ms::Server& server, command_table::Channel channel) {
    std::string dir = agents_dir_text(server);
    ms::agents::set_change_subscriber(*server.custom_agents,
                                      [dir, channel = std::move(channel)](const ms::agents::AgentList& list) {
                                          (void)channel.send(ms::json::to_text(ms::agents::AgentsListing{dir, *list}));
                                      });
    return {std::move(dir), *ms::agents::current_agents(*server.custom_agents)};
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
    MV_TRY(table.set_body("codex_command", handler(arg<std::string>("kind"), [](const std::string& name) {
                              return diagnostic("Codex", name, ms::provider::codex::codex_command);
                          })));
    MV_TRY(table.set_body("list_agents", handler(state<ms::Server>("server"), arg<OptionalText>("projectId"),
                                                 [](ServerRef s, const OptionalText& project_id) {
                                                     return support::run_blocking(
                                                         [&] { return s->list_agents(project_id); });
                                                 })));
    MV_TRY(table.set_body(
        "open_agent",
        handler(command_table::app(), state<ms::Server>("server"), arg<command_table::PathText>("path"),
                arg<OptionalText>("projectId"),
                [](const command_table::AppHandle& app, ServerRef s, const command_table::PathText& path,
                   const OptionalText& project_id) { return open_agent(app, *s, path.text, project_id); })));
    MV_TRY(table.set_body("create_agent", handler(command_table::app(), state<ms::Server>("server"), arg<Text>("name"),
                                                  [](const command_table::AppHandle& app, ServerRef s,
                                                     const Text& name) { return create_agent(app, s, name); })));
    return table.set_body("watch_agents", handler(state<ms::Server>("server"), arg<command_table::Channel>("onChange"),
                                                  [](ServerRef s, command_table::Channel channel) {
                                                      return watch_agents(*s, std::move(channel));
                                                  }));
}

}  // namespace morvellan::commands
