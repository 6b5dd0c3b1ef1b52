#include "harness/agent/turn/input.h"

#include <string>
#include <utility>

#include "harness/agent/turn/agent_turn.h"
#include "json/lenient.h"

namespace morvellan_server::harness::agent::turn {

std::optional<json::Value> take_input(AgentTurn& turn, json::Value line) {
    const std::string* type = json::lenient::text(line, "type");
    if (type == nullptr) return std::nullopt;
    if (*type == "steer" || *type == "compact") {
        turn.pending_input.push_back(std::move(line));
    } else if (*type == "compactWindow") {
        turn.compact_window = json::lenient::count(line, "window").value_or(0);
    } else if (*type == "reply") {
        return line;
    }
    return std::nullopt;
}

std::optional<json::Value> wait_for_reply(AgentTurn& turn, std::string_view id) {
    if (turn.input_closed || !turn.input) {
        turn.input_closed = true;
        return std::nullopt;
    }
    for (;;) {
        json::Value line;
        if (!turn.input->receive(line)) {
            turn.input_closed = true;
            return std::nullopt;
        }
        std::optional<json::Value> reply = take_input(turn, std::move(line));
        if (!reply) continue;
        const std::string* reply_id = json::lenient::text(*reply, "id");
        if (reply_id != nullptr && *reply_id == id) return reply;
    }
}

bool allowed(const json::Value& reply) { return json::lenient::is_true(reply, "allow"); }

}  // namespace morvellan_server::harness::agent::turn
