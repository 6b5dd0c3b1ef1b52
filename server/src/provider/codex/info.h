// What the program asks the Codex CLI itself: version, feature flags, models and diagnostics. Each
// call finds the executable and runs the CLI anew.
#pragma once

#include <string>
#include <vector>

#include "provider/cli_info/records.h"
#include "result.h"

namespace morvellan_server::provider::codex {

// The CLI run with the arguments through run_captured (its text also on a non-zero exit when
// there is one), or "The Codex CLI is not installed".
Result<std::string> run_codex(const std::vector<std::string>& args);

// The first line of "--version", trimmed; "unknown" when it fails.
std::string cli_version();

// "features list" read by features_from_output; empty when it fails.
std::vector<cli_info::CodexFeature> feature_list();

// Path, version, features and models (hidden ones too), or "The Codex CLI is not installed".
Result<cli_info::CodexCliInfo> codex_info();

// The models of "debug models", in the order printed; empty on any failure. The output (about a
// megabyte) is read whole, never cut for display.
std::vector<cli_info::CodexModel> debug_models();

// The text of a diagnostic command ("doctor", "mcp list", "plugin list"), or its error.
Result<std::string> codex_command(cli_info::CliCommand command);

}  // namespace morvellan_server::provider::codex
