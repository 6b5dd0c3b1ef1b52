// What the interface sends to open a new chat (the `request` of `create_thread`). Only ever read,
// and only from a parsed value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/declare.h"
#include "types/access_mode.h"
#include "types/agent_kind.h"

namespace morvellan_server::types {

struct NewThread {
    std::optional<std::string> id;  // none: the chat gets a new random id
    std::optional<std::string> projectId;
    AgentKind agent = AgentKind::Claude;
    std::optional<std::string> model;
    AccessMode accessMode = AccessMode::Supervised;
    std::optional<std::string> effort;
    std::optional<std::uint64_t> compactWindow;
    bool planMode = false;
    bool operator==(const NewThread&) const = default;
};
MV_JSON_RECORD(NewThread);

}  // namespace morvellan_server::types
