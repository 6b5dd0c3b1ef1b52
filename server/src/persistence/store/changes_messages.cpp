#include "persistence/store/changes_messages.h"

#include <algorithm>
#include <memory>
#include <set>
#include <utility>

#include "types/thread.h"
#include "types/tool_call.h"

namespace morvellan_server::persistence::store::changes {

namespace {

// The position of the first message with the id, or the count when none has it.
std::size_t find_message(const types::Thread& t, std::string_view id) {
    const auto& messages = t.messages;
    for (std::size_t i = 0; i < messages.size(); ++i)
        if (messages[i].id == id) return i;
    return messages.size();
}

Change set_queued_flags(std::vector<types::Message> listed, bool queued) {
    std::set<std::string, std::less<>> ids;
    for (const auto& m : listed) ids.insert(m.id);
    return [ids = std::move(ids), queued](types::Thread& t) {
        for (std::size_t i = 0; i < t.messages.size(); ++i) {
            const types::Message& m = t.messages[i];
            if (m.queued == queued || !ids.contains(m.id)) continue;
            t.messages.edit(i).queued = queued;
        }
    };
}

}  // namespace

std::vector<std::string> running_subagent_ids(const types::Thread& chat) {
    std::vector<std::string> ids;
    for (const auto& m : chat.messages)
        for (const auto& tool : m.tools)
            if (tool.subagent && !tool.parent && tool.status == types::ToolStatus::Running) ids.push_back(tool.id);
    return ids;
}

Change append_user_message(types::Message message, std::optional<FirstMessageInfo>& first,
                           std::vector<std::string>& running_subagents, std::optional<std::string>& session_id) {
    auto held = std::make_shared<types::Message>(std::move(message));  // taken over, not copied again
    return [held, &first, &running_subagents, &session_id](types::Thread& t) {
        if (t.messages.empty()) first = FirstMessageInfo{t.title, t.model, t.agent, t.projectId};
        running_subagents = running_subagent_ids(t);
        t.messages.push_back(held);
        session_id = t.sessionId;
    };
}

Change remove_message(std::string message_id) {
    return [id = std::move(message_id)](types::Thread& t) {
        for (std::size_t i = t.messages.size(); i-- > 0;)
            if (t.messages[i].id == id) t.messages.erase(t.messages.begin() + static_cast<std::ptrdiff_t>(i));
    };
}

Change mark_steer(std::string message_id) {
    return [id = std::move(message_id)](types::Thread& t) {
        const std::size_t at = find_message(t, id);
        if (at < t.messages.size()) t.messages.edit(at).steer = true;
    };
}

Change mark_queued(std::string message_id, std::string chat_id, HoldsMessage holds, bool& queued) {
    return [id = std::move(message_id), chat_id = std::move(chat_id), holds = std::move(holds),
            &queued](types::Thread& t) {
        const std::size_t at = find_message(t, id);
        if (at == t.messages.size()) return;
        const bool result = t.messages[at].queued || (holds && holds(chat_id, id));
        if (result != t.messages[at].queued) t.messages.edit(at).queued = result;
        queued = result;
    };
}

Change edit_queued(std::string message_id, std::string text, std::vector<types::Attachment> attachments) {
    return
        [id = std::move(message_id), text = std::move(text), attachments = std::move(attachments)](types::Thread& t) {
            for (std::size_t i = 0; i < t.messages.size(); ++i) {
                const types::Message& m = t.messages[i];
                if (m.id != id || !m.queued) continue;
                types::Message& edited = t.messages.edit(i);
                edited.text = text;
                edited.attachments = attachments;
                return;
            }
        };
}

Change unqueue_messages(std::vector<types::Message> messages) { return set_queued_flags(std::move(messages), false); }

Change requeue_messages(std::vector<types::Message> messages) { return set_queued_flags(std::move(messages), true); }

Change restore_checkpoint(std::size_t keep) {
    return [keep](types::Thread& t) {
        if (keep <= t.messages.size())
            t.messages.erase(t.messages.begin() + static_cast<std::ptrdiff_t>(keep), t.messages.end());
        t.sessionId.reset();
        t.goal.reset();
        t.contextPending = !t.messages.empty();
    };
}

}  // namespace morvellan_server::persistence::store::changes
