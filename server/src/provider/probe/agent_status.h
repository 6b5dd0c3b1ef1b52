// What the settings screens show of one agent kind: installed, which version, signed in.
#pragma once

#include <optional>
#include <string>

#include "json/declare.h"
#include "types/agent_kind.h"

namespace morvellan_server::provider::probe {

struct AgentStatus {
    types::AgentKind kind = types::AgentKind::Claude;
    bool installed = false;
    std::optional<std::string> version;
    bool signedIn = false;
    std::string detail = "Not installed";
    bool operator==(const AgentStatus&) const = default;
};
MV_JSON_RECORD(AgentStatus);

}  // namespace morvellan_server::provider::probe
