// The opening lines of a Claude Code process: the kind's first-input builder for the table.
#pragma once

#include <string>
#include <vector>

#include "provider/turn/launch_input.h"

namespace morvellan_server::provider::turn {

// One user message: the text with its attachments listed and the images, except that a "/goal"
// command goes without images. No priority: it opens the turn.
std::vector<std::string> claude_first_input(const LaunchInput& input);

}  // namespace morvellan_server::provider::turn
