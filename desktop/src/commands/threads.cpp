#include "commands/threads.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "command_table/handler.h"
#include "server.h"
#include "threads/ops.h"

namespace morvellan::commands::threads {

namespace ops = morvellan_server::threads::ops;
using command_table::arg;
using command_table::handler;
using command_table::state;
using morvellan_server::Server;

morvellan_server::Status register_bodies(command_table::CommandTable& table) {
    // Absent and null both clear the chat's own window.
    return table.set_body("set_thread_compact_window",
                          handler(state<Server>("server"), arg<std::string>("id"),
                                  arg<std::optional<std::uint64_t>>("window"),
                                  [](const std::shared_ptr<Server>& server, const std::string& id,
                                     std::optional<std::uint64_t> window) {
                                      return ops::set_thread_compact_window(*server, id, window);
                                  }));
}

}  // namespace morvellan::commands::threads
