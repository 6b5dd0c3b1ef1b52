// Stopping a chat's agent: hard (the tree ended on a thread of its own), soft (the agent asked to
// interrupt on its own protocol, ended unless it confirms in time), parked while the turn starts,
// and all at once at shutdown. The session does the stopping under the map lock; none reports an
// error or logs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "orchestration/turn/runner/registry.h"

namespace morvellan_server::orchestration::turn::runner {

// The session's stop; without a live agent the stop is parked if the chat is starting.
void stop_turn(TurnRegistry& registry, std::string_view chat_id, std::optional<std::string> line = std::nullopt);

// The session's interrupt; every case it cannot interrupt is stop_turn with the same line.
void interrupt_turn(TurnRegistry& registry, std::string_view chat_id, std::optional<std::string> session_id,
                    std::optional<std::string> line = std::nullopt);

void request_stop_while_starting(TurnRegistry& registry, std::string_view chat_id);

// Every agent tree gets a polite stop; returns once all have exited, or after the shutdown wait
// with a forced stop for the rest.
void stop_all_turns(TurnRegistry& registry);

// Whether the running turn holds the message among its queued ones.
bool turn_holds_message(TurnRegistry& registry, std::string_view chat_id, std::string_view message_id);

}  // namespace morvellan_server::orchestration::turn::runner
