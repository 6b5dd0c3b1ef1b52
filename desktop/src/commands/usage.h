// The usage command: an agent kind's plan limits, from the server's cache or read anew.
#pragma once

#include "command_table/table.h"
#include "result.h"
#include "usage/cache.h"

namespace morvellan::commands {

// `read` reads a kind's limits when the cache asks for a new reading (the kinds' own readers).
morvellan_server::Status register_usage_commands(
    command_table::CommandTable& table,
    morvellan_server::usage::cache::ReadKind read = morvellan_server::usage::cache::read_kind);

}  // namespace morvellan::commands
