// The environment changes every launched program gets: no traces of an enclosing application
// image or of an enclosing Claude Code process.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system/host/environment.h"
#include "system/process/command.h"

namespace morvellan_server::system::host {

std::vector<process::EnvChange> child_environment();
std::vector<process::EnvChange> child_environment(const EnvBlock& environment);

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Replaces references of the form %NAME% that the lookup knows; the others stay as written.
std::string expand_env_refs(std::string_view text, const EnvLookup& lookup);

}  // namespace morvellan_server::system::host
