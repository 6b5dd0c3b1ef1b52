// The agent program paths the user chose in the settings, kept for the program lookups of the agent
// layer. They are a keeper of the settings (settings/keepers.h): the store replaces them whenever
// the settings are loaded or saved.
//
// Lock order: the store hands the settings on while holding its own lock, so code holding this
// list's lock never waits for the store.
#pragma once

#include <optional>
#include <string>

#include "settings/agent_map.h"
#include "types/agent_kind.h"

namespace morvellan_server::provider::probe {

// Replaces the whole list by the map's entries, each path trimmed; a path left empty is dropped.
void set_configured_paths(const settings::AgentMap& paths);

// A copy of the configured path of the kind, or none.
std::optional<std::string> configured_path(types::AgentKind kind);

}  // namespace morvellan_server::provider::probe
