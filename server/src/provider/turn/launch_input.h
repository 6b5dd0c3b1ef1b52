// Everything a fresh agent process is told: the kinds' builders make its arguments, environment
// and first input lines from this one record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agents/registry.h"
#include "permissions/kind_rules.h"
#include "provider/api/image_in.h"
#include "types/access_mode.h"
#include "types/agent_hook.h"
#include "types/attachment.h"

namespace morvellan_server::provider::turn {

// Built once per launch and held only while the process starts, so it owns its values: a copy
// per launch costs nothing next to the spawn and no builder can outlive what it reads.
struct LaunchInput {
    std::optional<std::string> session_id;  // the agent session to resume
    std::optional<std::string> model;
    std::optional<std::string> vision_model;
    std::optional<std::string> effort;
    std::optional<std::string> system_prompt;  // the kind's own, when it takes one
    std::optional<std::string> skills_dir;
    std::string cwd;  // the folder the agent runs in: the project's, or the chat's own
    std::string chat_id;
    std::string text;  // the prepared prompt
    std::vector<types::Attachment> attachments;
    std::vector<api::ImageIn> images;
    std::vector<permissions::KindRules> rules;
    std::vector<agents::CustomAgent> agents;
    std::vector<types::AgentHook> hooks;
    std::uint64_t compact_window = 0;
    // The CLI's major version, read once per launch for a kind whose form follows it, so the
    // arguments, the environment and every output line of the turn agree even across an upgrade
    // while it runs; 0 when not read.
    std::uint32_t cli_major = 0;
    types::AccessMode access_mode = types::AccessMode::Supervised;
    bool plan_mode = false;
};

}  // namespace morvellan_server::provider::turn
