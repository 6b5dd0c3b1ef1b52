#include "orchestration/changes/restore.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orchestration/changes/checkpoint.h"
#include "orchestration/turn/runner/registry.h"
#include "orchestration/turn/runner/session.h"
#include "persistence/store/changes_messages.h"
#include "settings/settings.h"

namespace morvellan_server::orchestration::changes::restore {

using persistence::store::Store;

std::optional<std::filesystem::path> project_root_of_chat(Store& store, std::string_view chat_id) {
    const std::optional<types::Thread> chat = store.find_thread(chat_id);
    if (!chat || !chat->projectId) return std::nullopt;
    auto project = settings::find_project(store.read_settings(), *chat->projectId);
    if (!project) return std::nullopt;
    return std::filesystem::path(project->path);
}

std::vector<std::string> checkpoints(Store& store, std::string_view chat_id) {
    const auto root = project_root_of_chat(store, chat_id);
    if (!root) return {};
    return checkpoint::list_checkpoints(*root, chat_id);
}

void take_turn_checkpoint(Store& store, std::string_view chat_id, std::string_view message_id) {
    if (auto root = project_root_of_chat(store, chat_id)) checkpoint::take_checkpoint(*root, chat_id, message_id);
}

Result<types::Thread> restore_checkpoint(const RestoreServices& services, std::string_view chat_id,
                                         std::string_view message_id) {
    namespace runner = turn::runner;
    Store& store = services.store;
    runner::TurnRegistry& turns = services.turns;
    // Held to the end: no turn starts while the files and the messages go back, and a turn being
    // started refuses the restore.
    const auto claim = runner::claim_start(turns, chat_id);
    if (!claim) return fail(std::string(kTurnRunning));
    // The agent goes before the files change, whatever the checks below find; judged and retired
    // under one map lock, so an idle agent cannot take a message in between.
    std::shared_ptr<runner::AgentSession> retired;  // let go after the map lock
    const bool running = turns.with_session(chat_id, [&](const runner::MapLock& map, runner::AgentSession* session) {
        if (session == nullptr) return false;
        if (!session->turn_finished.load()) return true;
        retired = session->retire(map);
        return false;
    });
    retired.reset();
    if (running) return fail(std::string(kTurnRunning));
    const auto root = project_root_of_chat(store, chat_id);
    if (!root) return fail(std::string(kNoProject));
    const std::optional<types::Thread> chat = store.find_thread(chat_id);
    if (!chat) return fail(std::string(kChatNotFound));
    const auto& messages = chat->messages;
    const auto at =
        std::find_if(messages.begin(), messages.end(), [&](const types::Message& m) { return m.id == message_id; });
    if (at == messages.end()) return fail(std::string(kMessageNotFound));
    MV_TRY(checkpoint::restore_files(*root, chat_id, message_id));
    std::vector<std::string> dropped;
    for (auto it = at; it != messages.end(); ++it) dropped.push_back(it->id);
    checkpoint::delete_refs(*root, chat_id, dropped);
    MV_TRY(store.update_thread(
        chat_id, persistence::store::changes::restore_checkpoint(static_cast<std::size_t>(at - messages.begin()))));
    std::optional<types::Thread> restored = store.find_thread(chat_id);
    if (!restored) return fail(std::string(kChatNotFound));
    return std::move(*restored);
}

}  // namespace morvellan_server::orchestration::changes::restore
