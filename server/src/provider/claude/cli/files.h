// Where Claude Code keeps its state, the model the user configured for it, and the feature flags
// it has cached. Everything is read afresh at every call; nothing is ever written here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/value_fwd.h"
#include "provider/cli_info/records.h"

namespace morvellan_server::provider::claude::cli {

// CLAUDE_CONFIG_DIR when it is set and not empty (an empty one counts as unset, as the CLI
// treats it), else the home folder's ".claude", else none.
std::optional<std::filesystem::path> config_dir();

// ".claude.json" in CLAUDE_CONFIG_DIR when set, else in the home folder; none without either.
std::optional<std::filesystem::path> state_file();

// ANTHROPIC_MODEL when it is valid UTF-8 and not blank (returned untrimmed), else the string
// "model" of settings.json in the configuration folder (even when empty), else none.
std::optional<std::string> configured_model();

// The members of "cachedGrowthBookFeatures" in the state file, sorted by name bytes; empty when
// the file is missing or malformed.
std::vector<cli_info::ClaudeFeature> read_features();

// The short text shown for a flag's value: its compact JSON when at most 40 bytes, else the first
// 40 characters of a string's JSON followed by "…", "[N items]", "{N keys}", or a long number whole.
std::string value_summary(const json::Value& value);

}  // namespace morvellan_server::provider::claude::cli
