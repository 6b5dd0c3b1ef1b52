#include "commands/agents.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "agents/chat/roles.h"
#include "command_table/handler.h"
#include "server.h"

namespace morvellan::commands {

namespace ms = morvellan_server;
using command_table::arg;
using command_table::handler;
using command_table::state;
using Text = std::string;
using OptionalText = std::optional<std::string>;
using ServerRef = const std::shared_ptr<ms::Server>&;

ms::Status register_agent_commands(command_table::CommandTable& table) {
    return table.set_body("set_thread_role",
                          handler(state<ms::Server>("server"), arg<Text>("id"), arg<OptionalText>("role"),
                                  [](ServerRef s, const Text& id, OptionalText role) {
                                      return ms::agents::chat::set_thread_role(
                                          {*s->store, s->events, *s->custom_agents}, id, std::move(role));
                                  }));
}

}  // namespace morvellan::commands
