#include "agents/agents_listing.h"

#include "json/record.h"

namespace morvellan_server::agents {

MV_JSON_RECORD(CustomAgent) {
    static const auto d =
        json::record<CustomAgent>("CustomAgent", {
                                                     json::required<&CustomAgent::name>("name"),
                                                     json::optional<&CustomAgent::title>("title"),
                                                     json::optional<&CustomAgent::description>("description"),
                                                     json::optional<&CustomAgent::model>("model"),
                                                     json::required<&CustomAgent::primary>("primary"),
                                                     json::required<&CustomAgent::path>("path"),
                                                 });
    return d;
}

MV_JSON_RECORD(AgentsListing) {
    static const auto d =
        json::record<AgentsListing>("AgentsListing", {
                                                         json::required<&AgentsListing::dir>("dir"),
                                                         json::required<&AgentsListing::agents>("agents"),
                                                     });
    return d;
}

}  // namespace morvellan_server::agents
