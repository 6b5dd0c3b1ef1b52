// What a parser and the access-mode step read of the running turn, lent for one output line.
#pragma once

#include <optional>
#include <string_view>

#include "types/access_mode.h"

namespace morvellan_server::provider::turn {

struct LaunchInput;

// A view: every text is borrowed from the reader's context, which outlives the line.
struct ParseContext {
    std::string_view chat_id;
    std::string_view project_folder;  // the folder the agent works in
    std::optional<std::string_view> session_id;
    std::optional<std::string_view> model;
    std::optional<std::string_view> effort;
    std::string_view message_text;  // the user's message of the turn
    bool plan_mode = false;
    types::AccessMode access_mode = types::AccessMode::Supervised;
    // What the process was launched with, for the kinds whose replies build further requests
    // (Codex's thread and turn lines); none where no launch stands behind the line.
    const LaunchInput* launch = nullptr;
};

}  // namespace morvellan_server::provider::turn
