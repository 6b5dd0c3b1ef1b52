// A chat's settings: agent and model, effort, plan mode, access, compaction window, the sidebar's
// pin, favorite and archive marks, and its background. A change the agent must start anew for
// ends its process.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "orchestration/messages/chat_model.h"
#include "orchestration/messages/send/send.h"
#include "orchestration/turn/process/stdin_writer.h"
#include "orchestration/turn/runner/registry.h"
#include "orchestration/turn/runner/session.h"
#include "orchestration/turn/runner/stop.h"
#include "persistence/store/chat_changes.h"
#include "persistence/store/store.h"
#include "provider/turn/dispatch.h"
#include "server.h"
#include "threads/ops.h"
#include "threads/ops/internal/chat_line.h"

namespace morvellan_server::threads::ops {
namespace {

namespace runner = orchestration::turn::runner;
namespace changes = persistence::store::changes;
using detail::chat_line;
using detail::flag;
using detail::or_default;
using types::Thread;

// A change that ends the agent's process when its value really changed.
template <class Get>
Status retiring_change(Server& server, std::string_view id, Get get, const changes::Change& set,
                       const std::function<std::string(const Thread&)>& line, bool* changed = nullptr) {
    const auto old = server.store->find_thread(id);
    if (!old) return fail("Chat not found");
    MV_TRY(server.store->update_thread(id, set));
    Thread updated = *old;
    set(updated);
    const bool differs = !(get(*old) == get(updated));
    if (changed != nullptr) *changed = differs;
    if (!differs) return {};
    chat_line(id, line(updated));
    runner::retire_agent(server.turns, id);
    return {};
}

}  // namespace

Status set_thread_model(Server& server, std::string_view id, types::AgentKind agent, std::optional<std::string> model) {
    return orchestration::messages::set_chat_model(*server.store, server.turns, id, agent, std::move(model));
}

Status set_thread_effort(Server& server, std::string_view id, std::optional<std::string> effort) {
    return retiring_change(
        server, id, [](const Thread& t) { return t.effort; }, changes::set_thread_effort(std::move(effort)),
        [](const Thread& t) { return "effort " + or_default(t.effort); });
}

Status set_thread_plan_mode(Server& server, std::string_view id, bool on) {
    return retiring_change(
        server, id, [](const Thread& t) { return t.planMode; }, changes::set_thread_plan_mode(on),
        [](const Thread& t) { return "plan mode " + flag(t.planMode); });
}

Status set_thread_access_mode(Server& server, std::string_view id, types::AccessMode mode) {
    return retiring_change(
        server, id, [](const Thread& t) { return t.accessMode; }, changes::set_thread_access_mode(mode),
        [](const Thread& t) { return std::string(types::debug_name(t.accessMode)) + " access"; });
}

void apply_compact_window(runner::TurnRegistry& registry, std::string_view thread_id, std::uint64_t window) {
    const runner::MapLock map = registry.lock_map();
    runner::AgentSession* const found = registry.find(map, thread_id);
    if (found == nullptr) return;
    runner::AgentSession& agent = *found;
    if (agent.turn_finished.load()) return;
    if (auto line = provider::turn::compact_window_line(agent.kind, {}, window)) agent.send_line(*line);
}

Status set_thread_compact_window(Server& server, std::string_view id, std::optional<std::uint64_t> window) {
    bool changed = false;
    MV_TRY(retiring_change(
        server, id, [](const Thread& t) { return t.compactWindow; }, changes::set_thread_compact_window(window),
        [](const Thread& t) {
            return "compact window " + (t.compactWindow ? "Some(" + std::to_string(*t.compactWindow) + ")" : "None");
        },
        &changed));
    if (!changed) return {};
    const auto chat = server.store->find_thread(id);
    if (!chat) return {};
    const std::uint64_t effective =
        window ? *window
               : orchestration::messages::send::default_compact_window(server.message_services(), chat->agent);
    apply_compact_window(server.turns, id, effective);
    return {};
}

Status set_thread_pinned(Server& server, std::string_view id, bool pinned) {
    if (pinned) {
        const auto chat = server.store->find_thread(id);
        if (!chat) return fail("Chat not found");
        if (!chat->projectId) return fail("Only tasks in a project can be pinned");
    }
    return server.store->update_thread(id, changes::set_thread_pinned(pinned));
}

Status set_thread_favorite(Server& server, std::string_view id, bool favorite) {
    if (!server.store->find_thread(id)) return fail("Chat not found");
    return server.store->update_thread(id, changes::set_thread_favorite(favorite));
}

Status set_thread_archived(Server& server, std::string_view id, bool archived) {
    if (!server.store->find_thread(id)) return fail("Chat not found");
    if (archived) runner::stop_turn(server.turns, id);
    MV_TRY(server.store->update_thread(id, changes::set_thread_archived(archived)));
    chat_line(id, archived ? "archived" : "unarchived");
    return {};
}

Status set_thread_background(Server& server, std::string_view id, std::optional<types::ChatBackground> background) {
    return server.store->update_thread(id, changes::set_thread_background(std::move(background)));
}

}  // namespace morvellan_server::threads::ops
