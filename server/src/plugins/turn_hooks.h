// The plugins' command hooks of one turn event (a prompt submitted, a turn stopped or
// interrupted, a session ended): the turn code calls them directly.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "settings/settings.h"

namespace morvellan_server::plugins::turn_hooks {

struct TurnHookRequest {
    std::string thread;
    std::filesystem::path cwd;
    std::string agent;   // the agent kind's JSON name
    std::string status;  // the reply status's JSON name, empty when there is none
    std::string event;   // the hook event's name
};

using Runner = std::function<std::vector<std::string>(const settings::Settings&, const TurnHookRequest&)>;

// Runs the hooks the plugins declare for the event; the failure texts of those that failed. No
// plugin declares a turn hook yet, so none runs and nothing fails.
std::vector<std::string> run_turn_hooks(const settings::Settings& settings, const TurnHookRequest& request);

// Puts `runner` in the place of the plugins' hooks for the whole process (tests watch the calls
// so); an empty runner puts the plugins' own back.
void install(Runner runner);

}  // namespace morvellan_server::plugins::turn_hooks
