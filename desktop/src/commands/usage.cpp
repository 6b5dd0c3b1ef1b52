#include "commands/usage.h"

#include <memory>
#include <utility>

#include "commands/support/blocking.h"
#include "commands/support/command_file.h"
#include "types/agent_kind.h"
#include "usage/reading.h"

namespace morvellan::commands {

using ms::types::AgentKind;

ms::Status register_usage_commands(command_table::CommandTable& table, ms::usage::cache::ReadKind read) {
    // The kinds without plan limits come back as a snapshot carrying their text, never as an error.
    return table.set_body(
        "get_usage", handler(state<ms::Server>("server"), arg<AgentKind>("kind"), arg<bool>("refresh"),
                             [read = std::move(read)](ServerRef s, AgentKind kind, bool refresh) {
                                 return support::run_blocking([s, kind, refresh, &read] {
                                     return ms::usage::cache::usage_for_kind(s->usage.lock, s->usage.value, kind,
                                                                             refresh, ms::usage::system_clocks(), read);
                                 });
                             }));
}

}  // namespace morvellan::commands
