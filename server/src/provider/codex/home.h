// The user's own Codex installation as its CLI sees it: its home folder, the model its
// configuration names, and whether it is signed in. Nothing is cached: each call looks again.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "provider/probe/agent_status.h"

namespace morvellan_server::provider::codex {

// The largest config.toml read; a larger one names no model.
inline constexpr std::size_t kConfigMaxBytes = 4 * 1024 * 1024;

// CODEX_HOME as it is (an empty value counts as unset, as the CLI counts it; a relative one gives
// none, so nothing is looked up against the current folder), else the user's home with ".codex".
// The folder need not exist.
std::optional<std::filesystem::path> codex_home();

// The model of the active profile ("profile" naming a member of "profiles" that has a "model"),
// else the top-level "model", from config.toml in the Codex home; a value that is not a string
// gives none without falling back. None when the file is not a regular UTF-8 file of at most
// kConfigMaxBytes holding valid TOML; one that parse_toml refuses is also named in a warning.
std::optional<std::string> configured_model();

// Runs "login status": signed in when it exits with 0 and a line of its output (standard output
// first) holds "Logged in" (the line, trimmed, is the detail) or begins with "API key configured"
// (that text, without the key's fragment, is the detail); otherwise not signed in with
// "Not signed in — run `codex login`". The detail is always replaced.
void login_status(probe::AgentStatus& status);

}  // namespace morvellan_server::provider::codex
