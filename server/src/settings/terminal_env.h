// What the terminal settings change in the shell that a new terminal starts.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "settings/terminal.h"

namespace morvellan_server::settings {

using Environment = std::map<std::string, std::string>;

// Applies `env` in name order (a text sets, none removes), then the locale rule to the LANG that
// results.
void apply_terminal_env(const TerminalSettings& terminal, Environment& environment);

// The UTF-8 LANG to set for a shell whose LANG is `lang` (none: unset), or none to leave it alone.
// The language part before "." or "@" is kept when it holds "_", else it becomes en_US.
std::optional<std::string> utf8_lang(DetectLocale mode, const std::optional<std::string>& lang);

// The folder a new shell starts in: `cwd` when it is set and not blank.
std::optional<std::string> start_folder(const TerminalSettings& terminal);

}  // namespace morvellan_server::settings
