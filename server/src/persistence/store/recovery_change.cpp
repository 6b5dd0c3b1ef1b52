#include "persistence/store/recovery_change.h"

#include <cstddef>
#include <string>

namespace morvellan_server::persistence::store::changes {

std::function<void(types::Thread&)> recover_after_restart(bool remove_goal) {
    return [remove_goal](types::Thread& chat) {
        if (remove_goal) {
            chat.goal.reset();
        } else if (chat.goal && chat.goal->status == types::GoalStatus::Active) {
            chat.goal->status = types::GoalStatus::Paused;
        }
        for (std::size_t i = 0; i < chat.messages.size(); ++i) {
            const types::Message& seen = chat.messages[i];
            const bool streaming = seen.status == types::MessageStatus::Streaming;
            const bool checking = seen.checks && seen.checks->status == types::CheckStatus::Running;
            // Only messages that change are edited, so the rest stay shared and are not written.
            if (!streaming && !checking) continue;
            types::Message& message = chat.messages.edit(i);
            if (streaming) {
                message.status = types::MessageStatus::Error;
                message.error = std::string(kReplyInterrupted);
            }
            if (checking) {
                message.checks->status = types::CheckStatus::NotRun;
                message.checks->note = std::string(kChecksInterrupted);
            }
        }
    };
}

}  // namespace morvellan_server::persistence::store::changes
