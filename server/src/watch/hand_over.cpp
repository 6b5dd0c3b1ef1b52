#include "watch/hand_over.h"

#include <optional>

#include "events/server_event.h"
#include "orchestration/output/stream.h"
#include "types/message.h"
#include "types/thread.h"

namespace morvellan_server::watch {
namespace {

namespace changes = orchestration::changes;
using types::MessageStatus;
using types::Role;

// A running turn of the project, with what its tracker made of the batch.
struct Kept {
    std::string chat_id;
    std::string reply_id;
    std::shared_ptr<changes::SharedTracker> tracker;
    std::vector<changes::ClaimRecord> records;
};

// The newest assistant message that is still streaming.
const types::Message* running_reply(const types::Thread& chat) {
    for (std::size_t i = chat.messages.size(); i > 0; --i) {
        const types::Message& message = chat.messages[i - 1];
        if (message.role == Role::Assistant && message.status == MessageStatus::Streaming) return &message;
    }
    return nullptr;
}

}  // namespace

std::vector<RunningTurnState> running_turn_states(orchestration::turn::runner::TurnRegistry& registry) {
    const auto map = registry.lock_map();
    return registry.collect_running(map);
}

void note_project_changes(const HandOverServices& services, std::string_view project_id,
                          const std::vector<workspace::git::GitFileChange>& current,
                          const std::vector<changes::BatchEntry>& batch) {
    std::vector<Kept> kept;
    for (auto& [chat_id, tracker] : running_turn_states(services.turns)) {
        const std::optional<types::Thread> chat = services.targets.store.find_thread(chat_id);
        if (!chat || chat->projectId != project_id) continue;
        const types::Message* reply = running_reply(*chat);
        if (reply == nullptr) continue;
        std::vector<changes::ClaimRecord> records = tracker->unattributed_paths(current, batch, reply->files);
        kept.push_back({chat_id, reply->id, std::move(tracker), std::move(records)});
    }
    if (kept.empty()) return;

    std::vector<std::vector<changes::ClaimRecord>> turns;
    turns.reserve(kept.size());
    for (const Kept& entry : kept) turns.push_back(entry.records);
    const std::vector<std::vector<changes::Claim>> decisions = changes::resolve_claims(turns);

    for (std::size_t i = 0; i < kept.size(); ++i) {
        std::vector<std::string> taken;
        for (std::size_t r = 0; r < kept[i].records.size(); ++r) {
            if (decisions[i][r] == changes::Claim::Turn) taken.push_back(kept[i].records[r].path);
            kept[i].tracker->record_changes(kept[i].records[r], decisions[i][r]);
        }
        for (const std::string& path : taken)
            orchestration::output::stream::record_and_emit(services.targets, kept[i].chat_id,
                                                           events::FileTouched{kept[i].reply_id, path});
    }
}

}  // namespace morvellan_server::watch
