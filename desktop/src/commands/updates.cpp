#include "commands/updates.h"

#include <cstdint>
#include <memory>
#include <string>

#include "command_table/handler.h"
#include "server.h"
#include "shell/exit_request.h"
#include "updates/schedule.h"
#include "updates/state.h"
#include "updates/updates.h"

namespace morvellan::commands {

namespace ms = morvellan_server;
using command_table::AppHandle;
using command_table::arg;
using command_table::handler;
using command_table::state;

std::uint64_t running_turn_count(ms::Server& server) {
    std::uint64_t count = 0;
    for (const std::string& chat : server.turns.live_chats())
        if (ms::orchestration::turn::runner::is_turn_running(server.turns, chat)) ++count;
    return count;
}

ms::Status register_update_commands(command_table::CommandTable& table) {
    MV_TRY(
        table.set_body("update_status", handler(command_table::app(), state<updates::Updates>("updates"),
                                                [](const AppHandle& app, const std::shared_ptr<updates::Updates>& u) {
                                                    return updates::state::current_status(*u, app);
                                                })));
    MV_TRY(table.set_body("restart_to_update",
                          handler(command_table::app(), state<updates::Updates>("updates"), arg<bool>("force"),
                                  [](const AppHandle& app, const std::shared_ptr<updates::Updates>& u, bool force) {
                                      const auto running = [&]() -> std::uint64_t {
                                          auto server = app.state().get<ms::Server>();
                                          return server ? running_turn_count(*server) : 0;
                                      };
                                      const auto exit = [&] {
                                          if (auto request = app.state().get<shell::ExitRequest>();
                                              request && request->ask)
                                              request->ask();
                                      };
                                      return updates::state::restart_to_update(*u, running, force, exit);
                                  })));
    // The check's outcome reaches the page only through "update-status".
    return table.set_body("check_for_updates", handler(command_table::app(), [](const AppHandle& app) {
                              updates::schedule::start_requested_check(app);
                          }));
}

}  // namespace morvellan::commands
