#include "provider/probe/agent_status.h"

#include "json/record.h"

namespace morvellan_server::provider::probe {

MV_JSON_RECORD(AgentStatus) {
    static const auto d =
        json::record<AgentStatus>("AgentStatus", {
                                                     json::required<&AgentStatus::kind>("kind"),
                                                     json::required<&AgentStatus::installed>("installed"),
                                                     json::optional<&AgentStatus::version>("version"),
                                                     json::required<&AgentStatus::signedIn>("signedIn"),
                                                     json::required<&AgentStatus::detail>("detail"),
                                                 });
    return d;
}

}  // namespace morvellan_server::provider::probe
