// What the program asks the Claude Code CLI itself: sign-in state, version and diagnostics.
#pragma once

#include <string>

#include "provider/cli_info/records.h"
#include "provider/probe/agent_status.h"
#include "result.h"

namespace morvellan_server::provider::claude::cli {

// Runs "auth status": signed in when its JSON says "loggedIn": true, with the "authMethod" (else
// "claude.ai") in the detail; otherwise the detail asks the user to log in and signedIn is kept.
void sign_in_status(probe::AgentStatus& status);

// Path, version ("unknown" when it cannot be run), feature flags and models of the CLI, or
// "Claude Code is not installed".
Result<cli_info::ClaudeCliInfo> claude_cli_info();

// The text of a diagnostic command, or its error.
Result<std::string> claude_command_output(cli_info::CliCommand command);

}  // namespace morvellan_server::provider::claude::cli
