#include "commands/skills.h"

#include <memory>
#include <vector>

#include "command_table/handler.h"
#include "plugins/loader.h"
#include "server.h"

namespace morvellan::commands {

namespace ms = morvellan_server;
using command_table::handler;
using command_table::state;
using ServerPtr = std::shared_ptr<ms::Server>;

ms::Status register_skill_commands(command_table::CommandTable& table) {
    // A copy of the settings, so that no lock is held while the folders are read.
    MV_TRY(table.set_body("list_plugins", handler(state<ms::Server>("server"), [](const ServerPtr& s) {
                              return ms::plugins::load_plugins(s->store->read_settings());
                          })));
    return ms::Status{};
}

}  // namespace morvellan::commands
