#include "commands/files.h"

#include <memory>
#include <string>

#include "command_table/handler.h"
#include "commands/support/project_watch.h"
#include "server.h"

namespace morvellan::commands {

namespace ms = morvellan_server;
using command_table::arg;
using command_table::handler;
using command_table::state;

morvellan_server::Status register_file_commands(command_table::CommandTable& table) {
    MV_TRY(table.set_body("watch_project",
                          handler(state<ms::Server>("server"), command_table::app(), arg<std::string>("projectId"),
                                  [](const std::shared_ptr<ms::Server>& s, const command_table::AppHandle& app,
                                     const std::string& id) { return support::watch_project(*s, app, id); })));
    return {};
}

}  // namespace morvellan::commands
