// Starting a turn: a fresh agent process for the chat, handed the user's message, registered as the
// chat's running agent and served by its threads. It returns once the process runs; the turn goes
// on on its output reader.
#pragma once

#include "orchestration/turn/runner/launch.h"
#include "orchestration/turn/runner/registry.h"
#include "orchestration/turn/runner/session.h"
#include "result.h"

namespace morvellan_server::orchestration::turn::runner {

inline constexpr std::string_view kChatNotFound = "Chat not found";
inline constexpr std::string_view kProjectNotFound = "Project not found";
inline constexpr std::string_view kOutputUnavailable = "Agent output is unavailable";

Status start_turn(const TurnServices& services, TurnRequest request);
// The same start under a claim its caller took for the chat.
Status start_turn(const TurnServices& services, TurnRequest request, StartClaim claim);
// The same start for the rerun of a turn whose agent session was lost: that turn's end does not
// rerun it again.
Status start_rerun(const TurnServices& services, TurnRequest request);

}  // namespace morvellan_server::orchestration::turn::runner
