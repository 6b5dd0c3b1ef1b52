// The per-kind entries of the dispatch table, built from each kind's own modules, and the one
// place the OpenCode configuration is put together.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/value.h"
#include "provider/turn/dispatch.h"
#include "result.h"
#include "types/agent_kind.h"

namespace morvellan_server::provider::turn {

// The kind's entry: program, arguments, environment, opening lines, steering, parser, the
// interrupts (claude, codex), the goal pause and approval answers (codex), the compact window for
// api, and the kind's traits.
KindEntry kind_entry(types::AgentKind kind);
// The kind's own traits, also those of a stand-in installed without any.
KindTraits kind_traits(types::AgentKind kind);

// Installs every kind's entry; start-up calls it once.
void install_kinds();

// The members of every block that is an object, a later one replacing an earlier of the same
// name, as OPENCODE_CONFIG_CONTENT; none without any member, an error when it would not fit in
// one environment string.
Result<std::optional<std::pair<std::string, std::string>>> opencode_config_env(
    const std::vector<std::optional<json::Value>>& blocks);

// OpenCode's environment for that major version: PWD (run form) and the configuration.
Result<EnvPairs> opencode_env(const LaunchInput& input, std::uint64_t major);

}  // namespace morvellan_server::provider::turn
