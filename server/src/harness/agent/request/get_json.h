// A short JSON GET to the turn's provider, for look-ups such as a model's context length.
#pragma once

#include <optional>
#include <string_view>

#include "json/value.h"

namespace morvellan_server::harness::agent::turn {
struct AgentTurn;
}

namespace morvellan_server::harness::agent::request {

// GETs the URL with the request's key and extra headers (no Content-Type, no session header) and
// a 5 s limit on the whole call; the body as JSON for a 2xx answer whose body is JSON, else none.
std::optional<json::Value> get_json(turn::AgentTurn& turn, std::string_view url);

}  // namespace morvellan_server::harness::agent::request
