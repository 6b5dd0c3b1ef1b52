// The chats themselves: the sidebar list, creating, renaming, forking, clearing and deleting, and
// the last chat shown.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "folders.h"
#include "logging/log.h"
#include "logging/thread_log/thread_log.h"
#include "orchestration/changes/checkpoint.h"
#include "orchestration/messages/send/send.h"
#include "orchestration/tasks/subagents.h"
#include "orchestration/turn/runner/stop.h"
#include "persistence/store/chat_changes.h"
#include "persistence/store/store.h"
#include "persistence/store/summary.h"
#include "server.h"
#include "settings/settings.h"
#include "system/time.h"
#include "system/uuid.h"
#include "threads/ops.h"
#include "threads/ops/internal/chat_line.h"
#include "types/message.h"

namespace morvellan_server::threads::ops {
namespace {

namespace fs = std::filesystem;
namespace runner = orchestration::turn::runner;
namespace changes = persistence::store::changes;
using detail::chat_line;
using detail::flag;
using detail::or_default;
using types::Thread;

std::uint64_t now() { return system::time::now_ms(); }

std::int64_t never_dragged(std::uint64_t created_at) {
    return -static_cast<std::int64_t>(std::min<std::uint64_t>(created_at, static_cast<std::uint64_t>(INT64_MAX)));
}

fs::path api_sessions_dir() { return morvellan_server::folders().data / "api-sessions"; }

}  // namespace

types::Thread summarize_thread(const Thread& thread) { return persistence::store::summarize(thread); }

std::vector<Thread> list_threads(Server& server) {
    std::vector<Thread> summaries = server.store->thread_summaries();
    // Stable by position: the store's order breaks ties. (position, index) pairs are sorted, then
    // the records are put in that order in place, each moved once along its cycle.
    std::vector<std::pair<std::int64_t, std::size_t>> order;
    order.reserve(summaries.size());
    for (std::size_t i = 0; i < summaries.size(); ++i) order.emplace_back(summaries[i].position, i);
    if (std::is_sorted(order.begin(), order.end())) return summaries;
    std::sort(order.begin(), order.end());
    for (std::size_t start = 0; start < order.size(); ++start) {
        if (order[start].second == start) continue;
        Thread held = std::move(summaries[start]);
        std::size_t at = start;
        while (order[at].second != start) {
            const std::size_t from = order[at].second;
            summaries[at] = std::move(summaries[from]);
            order[at].second = at;
            at = from;
        }
        summaries[at] = std::move(held);
        order[at].second = at;
    }
    return summaries;
}

Result<Thread> create_thread(Server& server, const types::NewThread& request) {
    if (request.projectId) MV_TRY(settings::find_project(server.store->read_settings(), *request.projectId));
    Thread chat;
    chat.id = request.id ? *request.id : system::new_uuid();
    if (server.store->find_thread(chat.id)) return fail("A chat with this id already exists");
    chat.projectId = request.projectId;
    chat.agent = request.agent;
    chat.model = request.model;
    chat.accessMode = request.accessMode;
    chat.effort = request.effort;
    chat.compactWindow = request.compactWindow;
    chat.planMode = request.planMode;
    chat.title = request.projectId ? "New task" : "New chat";
    chat.createdAt = now();
    chat.position = never_dragged(chat.createdAt);
    MV_TRY(server.store->insert_threads({chat}));
    chat_line(chat.id, "created: " + std::string(types::debug_name(chat.agent)) + ", model " + or_default(chat.model) +
                           ", " + std::string(types::debug_name(chat.accessMode)) + " access, effort " +
                           or_default(chat.effort) + ", plan mode " + flag(chat.planMode) + ", " +
                           (chat.projectId ? "in a project" : "a chat"));
    return chat;
}

Result<Thread> get_thread(Server& server, std::string_view id) {
    auto chat = server.store->find_thread(id);
    if (!chat) return fail("Chat not found");
    return std::move(*chat);
}

Status rename_thread(Server& server, std::string_view id, std::string_view title) {
    std::string name = MV_TRY(user_name(title));
    if (!server.store->find_thread(id)) return fail("Chat not found");
    MV_TRY(server.store->update_thread(id, changes::rename_thread(std::move(name))));
    chat_line(id, "renamed");
    return {};
}

void delete_subagent_threads(persistence::store::Store& store, std::string_view thread_id) {
    for (const Thread& chat : store.snapshot_threads()) {
        if (!chat.parent || chat.parent->threadId != thread_id) continue;
        if (Status deleted = store.delete_thread(chat.id); !deleted) {
            logging::warn(kLogTarget, "failed to delete a subagent's thread: " + deleted.error());
        }
    }
}

void delete_thread(Server& server, std::string_view id) {
    runner::stop_turn(server.turns, id);
    const auto chat = server.store->find_thread(id);
    if (auto root = server.project_root_of_chat(id)) orchestration::changes::checkpoint::delete_refs(*root, id);
    remove_api_session_files(*server.store, api_sessions_dir(), id);
    if (chat && !chat->projectId && logging::thread_log::is_usable_chat_id(id)) {
        std::error_code ignored;
        fs::remove_all(server.chats_dir / std::string(id), ignored);
    }
    if (Status deleted = server.store->delete_thread(id); !deleted) {
        logging::warn(kLogTarget, "failed to delete thread: " + deleted.error());
    }
    delete_subagent_threads(*server.store, id);
    // A subagent's chat runs in its parent's turn: its subagent stops with it, once the chat is
    // gone, so that the reports of its end no longer reach the chat. One that has ended already,
    // or cannot be stopped, leaves nothing to do.
    if (chat && chat->parent)
        (void)orchestration::tasks::subagents::stop_background_task(server.turns, chat->parent->threadId,
                                                                    chat->parent->toolId);
}

Status clear_thread(Server& server, std::string_view id) {
    orchestration::messages::send::stop_chat_turn(server.message_services(), id, /*soft=*/false);
    if (auto root = server.project_root_of_chat(id)) orchestration::changes::checkpoint::delete_refs(*root, id);
    remove_api_session_files(*server.store, api_sessions_dir(), id);
    MV_TRY(server.store->clear_thread(id));
    chat_line(id, "cleared: its messages and agent session were deleted");
    return {};
}

types::MessageList fork_messages(const types::MessageList& messages) {
    types::MessageList copies;
    copies.reserve(messages.size());
    // One read of the random source for all of them: a fork of a long chat is its copy and insert.
    std::vector<std::string> ids = system::new_uuids(messages.size());
    std::size_t next = 0;
    for (const types::Message& m : messages) {
        types::Message copy = m;
        copy.id = std::move(ids[next++]);
        copy.queued = false;
        copy.background.clear();
        copies.push_back(std::move(copy));
    }
    return copies;
}

Result<Thread> fork_thread(Server& server, std::string_view thread_id, std::string_view message_id) {
    const auto source = server.store->find_thread(thread_id);
    if (!source) return fail("Chat not found");
    const auto at = std::find_if(source->messages.begin(), source->messages.end(),
                                 [&](const types::Message& m) { return m.id == message_id; });
    if (at == source->messages.end()) return fail("Message not found");
    types::MessageList upto = source->messages;
    upto.erase(upto.begin() + (at - source->messages.begin()) + 1, upto.end());

    Thread fork;
    fork.id = system::new_uuid();
    fork.title = source->title + " (fork)";
    fork.projectId = source->projectId;
    fork.agent = source->agent;
    fork.model = source->model;
    fork.accessMode = source->accessMode;
    fork.effort = source->effort;
    fork.compactWindow = source->compactWindow;
    fork.background = source->background;
    fork.folderId = source->folderId;
    fork.planMode = source->planMode;
    fork.slashCommands = source->slashCommands;
    fork.role = source->role;
    fork.messages = fork_messages(upto);
    fork.createdAt = now();
    fork.position = never_dragged(fork.createdAt);
    fork.contextPending = true;
    MV_TRY(server.store->insert_threads({fork}));
    chat_line(fork.id, "forked from " + source->id + " at message " + std::string(message_id));
    return fork;
}

Status reorder_threads(Server& server, const std::vector<std::string>& ids,
                       const std::optional<std::string>& folder_id) {
    if (folder_id) MV_TRY(find_folder(*server.store, *folder_id));
    return server.store->reorder_threads(ids, folder_id);
}

std::optional<std::string> get_last_thread(Server& server) { return server.store->get_app_state("last_thread_id"); }

Status set_last_thread(Server& server, std::string_view id) {
    return server.store->set_app_state("last_thread_id", id);
}

}  // namespace morvellan_server::threads::ops
