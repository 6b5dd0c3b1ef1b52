// The reader at the agent's turn ends and goal reports: finish the turn idle, wait for background
// tasks, or close the agent's input so the process ends; and at the end of the output, settle the
// chat's goal and choose the text that stops it in the agent's session.
#pragma once

#include <optional>
#include <string>

#include "orchestration/output/ingest/reader_state.h"
#include "provider/parsed/parsed_event.h"
#include "types/message.h"

namespace morvellan_server::orchestration::output::ingest::read {

// The agent reports that its turn is over.
void handle_turn_finished(AgentSession& session, ReaderState& state);

// A goal report: the chat's goal follows it, and the settle step runs.
void apply_goal_event(AgentSession& session, ReaderState& state, const provider::parsed::GoalEvent& event);

// Between turns: finish a Claude turn idle, keep waiting while an agent task runs, or close the
// input (after the hold when input is held).
void settle_after_turn(AgentSession& session, ReaderState& state);

// At the end of the output (skipped while the agent sits idle): the chat's goal takes its status
// after the run, and the goal-stop text for the agent's session, if any, is returned.
std::optional<std::string> settle_goal(AgentSession& session, ReaderState& state, types::MessageStatus final_status);

}  // namespace morvellan_server::orchestration::output::ingest::read
