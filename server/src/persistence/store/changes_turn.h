// The changes a turn's start, its output reader, the approval answers and the scheduler hand to
// Store::update_thread. Each is a plain assignment on the copy and cannot fail; the chat row is
// written even when nothing differs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "persistence/store/chat_changes.h"
#include "settings/permissions.h"
#include "types/approval.h"

namespace morvellan_server::persistence::store::changes {

// Once the agent has started with the earlier conversation as its transcript.
Change clear_context_pending();
// The agent reported its session id; a new one replaces the old.
Change save_session_id(std::string session_id);
// Messages the agent never took become ordinary queued messages: not steering, queued.
Change hold_steering(std::vector<std::string> message_ids);
// The agent's session is gone: the next start begins a new one with the conversation so far.
Change drop_lost_session();
// A scheduled task's chat takes the task's name as its title.
Change set_task_title(std::string task_name);
// The first approval with this id, in message order and then approval order, takes the answer;
// later approvals sharing the id are left alone. No such approval: nothing changes.
Change record_approval_answer(std::string approval_id, types::ApprovalStatus status, types::Answers answers,
                              std::optional<settings::RuleRef> rule, bool auto_);

}  // namespace morvellan_server::persistence::store::changes
