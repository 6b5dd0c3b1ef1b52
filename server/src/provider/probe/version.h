// The version probe of an agent CLI and the one log line naming each CLI's version.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "logging/files/sink.h"
#include "types/agent_kind.h"

namespace morvellan_server::provider::probe {

// The first word that, after any leading "v"s, starts with an ASCII digit, without those "v"s
// ("codex-cli 0.46.0" gives "0.46.0", "v2.1.3 (x)" gives "2.1.3").
std::optional<std::string> parse_version(std::string_view text);

// "--version" run through run_cli; none when it fails or does not exit with 0.
std::optional<std::string> cli_version(types::AgentKind kind);

// Writes "Claude 2.1.358" (or "… unknown") as an info entry labelled "cli" to the kind's agent
// log. It runs the CLI, so callers start it on a thread of their own.
void log_cli_version(types::AgentKind kind);
void log_cli_version(types::AgentKind kind, logging::files::LogSink& sink);

}  // namespace morvellan_server::provider::probe
