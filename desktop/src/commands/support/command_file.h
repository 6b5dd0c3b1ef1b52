// What the command files that take the server name alike: the handler's builders, the server's
// reference and the texts of their arguments.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "command_table/handler.h"
#include "server.h"

namespace morvellan::commands {

namespace ms = morvellan_server;
using command_table::arg;
using command_table::handler;
using command_table::state;
using ServerRef = const std::shared_ptr<ms::Server>&;
using Text = std::string;
using OptionalText = std::optional<std::string>;

}  // namespace morvellan::commands
