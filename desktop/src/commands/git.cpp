#include "commands/git.h"

#include <memory>
#include <string>
#include <vector>

#include "command_table/handler.h"
#include "server.h"
#include "types/thread.h"

namespace morvellan::commands {

namespace ms = morvellan_server;
using command_table::arg;
using command_table::handler;
using command_table::state;
using Text = std::string;
using ServerRef = const std::shared_ptr<ms::Server>&;

ms::Status register_git_commands(command_table::CommandTable& table) {
    MV_TRY(
        table.set_body("checkpoints", handler(state<ms::Server>("server"), arg<Text>("threadId"),
                                              [](ServerRef s, const Text& thread) { return s->checkpoints(thread); })));
    MV_TRY(table.set_body("restore_checkpoint",
                          handler(state<ms::Server>("server"), arg<Text>("threadId"), arg<Text>("messageId"),
                                  [](ServerRef s, const Text& thread, const Text& message) {
                                      return s->restore_checkpoint(thread, message);
                                  })));
    return ms::Status{};
}

}  // namespace morvellan::commands
