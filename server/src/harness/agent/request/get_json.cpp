#include "harness/agent/request/get_json.h"

#include <string>

#include "harness/agent/request/limits.h"
#include "harness/agent/turn/agent_turn.h"

namespace morvellan_server::harness::agent::request {

std::optional<json::Value> get_json(turn::AgentTurn& turn, std::string_view url) {
    const Limits current = limits();
    system::http::Request request = limited_request(current.client);
    request.url = std::string(url);
    request.whole_limit = current.get_json_limit;
    if (turn.request.apiKey) request.headers.push_back(system::http::bearer(*turn.request.apiKey));
    for (const auto& [name, value] : turn.request.headers) request.headers.push_back({name, value});
    Result<system::http::Answer> answer = turn.client.fetch(std::move(request));
    if (!answer || answer->status / 100 != 2) return std::nullopt;
    Result<json::Value> parsed = json::parse(answer->body.bytes);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

}  // namespace morvellan_server::harness::agent::request
