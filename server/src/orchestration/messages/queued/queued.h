// The thread that sends a chat's stored queued messages once its turn has ended or gone idle.
#pragma once

#include <string>
#include <string_view>

#include "orchestration/turn/runner/session.h"

namespace morvellan_server::orchestration::messages::queued {

inline constexpr std::string_view kLogTarget = "morvellan_server::orchestration::messages::queued";

// Resumes the chat's queued messages when it has any; a failure is logged, never returned.
void send_queued_messages(const turn::runner::TurnServices& services, std::string chat_id);

}  // namespace morvellan_server::orchestration::messages::queued
