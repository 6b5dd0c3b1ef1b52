#include "persistence/store/changes_turn.h"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace morvellan_server::persistence::store::changes {

Change clear_context_pending() {
    return [](types::Thread& t) { t.contextPending = false; };
}

Change save_session_id(std::string session_id) {
    return [session_id = std::move(session_id)](types::Thread& t) { t.sessionId = session_id; };
}

Change hold_steering(std::vector<std::string> message_ids) {
    std::sort(message_ids.begin(), message_ids.end());
    return [ids = std::move(message_ids)](types::Thread& t) {
        const auto& messages = std::as_const(t.messages);
        for (std::size_t i = 0; i < messages.size(); ++i) {
            if (!std::binary_search(ids.begin(), ids.end(), messages[i].id)) continue;
            types::Message& m = t.messages.edit(i);
            m.steer = false;
            m.queued = true;
        }
    };
}

Change drop_lost_session() {
    return [](types::Thread& t) {
        t.sessionId.reset();
        t.contextPending = true;
    };
}

Change set_task_title(std::string task_name) {
    return [task_name = std::move(task_name)](types::Thread& t) { t.title = task_name; };
}

Change record_approval_answer(std::string approval_id, types::ApprovalStatus status, types::Answers answers,
                              std::optional<settings::RuleRef> rule, bool auto_) {
    return [approval_id = std::move(approval_id), status, answers = std::move(answers), rule = std::move(rule),
            auto_](types::Thread& t) {
        // Looked up read-only first, so only the message that holds the approval is touched.
        const auto& messages = std::as_const(t.messages);
        for (std::size_t i = 0; i < messages.size(); ++i) {
            const auto& approvals = messages[i].approvals;
            for (std::size_t j = 0; j < approvals.size(); ++j) {
                if (approvals[j].id != approval_id) continue;
                types::Approval& a = t.messages.edit(i).approvals[j];
                a.status = status;
                a.answers = answers;
                a.rule = rule;
                a.auto_ = auto_;
                return;
            }
        }
    };
}

}  // namespace morvellan_server::persistence::store::changes
