#include "persistence/store/chat_changes.h"

#include <chrono>

#include "system/time.h"

namespace morvellan_server::persistence::store::changes {

Change generated_title(std::string from, std::string title, bool& changed) {
    return [from = std::move(from), title = std::move(title), &changed](types::Thread& t) {
        if (t.title != from) return;
        t.title = title;
        changed = true;
    };
}

Change set_thread_background(std::optional<types::ChatBackground> background) {
    return [background = std::move(background)](types::Thread& t) { t.background = background; };
}

Change set_thread_role(std::optional<std::string> role, bool& changed) {
    return [role = std::move(role), &changed](types::Thread& t) {
        if (t.role == role) return;
        t.role = role;
        t.role_pending = true;
        changed = true;
    };
}

Change agent_told(std::optional<std::string> role) {
    return [role = std::move(role)](types::Thread& t) {
        t.role_pending = false;
        if (role) t.role = role;
    };
}

Change forget_session() {
    return [](types::Thread& t) { t.sessionId.reset(); };
}

Change rename_thread(std::string title) {
    return [title = std::move(title)](types::Thread& t) { t.title = title; };
}

Change set_thread_model(types::AgentKind agent, std::optional<std::string> model) {
    return [agent, model = std::move(model)](types::Thread& t) {
        t.agent = agent;
        t.model = model;
    };
}

Change set_thread_effort(std::optional<std::string> effort) {
    return [effort = std::move(effort)](types::Thread& t) { t.effort = effort; };
}

Change set_thread_pinned(bool pinned) {
    return [pinned](types::Thread& t) { t.pinned = pinned; };
}

Change set_thread_archived(bool archived) {
    return [archived](types::Thread& t) {
        if (archived) {
            t.archivedAt = system::time::now_ms();
        } else {
            t.archivedAt.reset();
        }
    };
}

Change set_thread_favorite(bool favorite) {
    return [favorite](types::Thread& t) { t.favorite = favorite; };
}

Change set_thread_plan_mode(bool plan_mode) {
    return [plan_mode](types::Thread& t) { t.planMode = plan_mode; };
}

Change set_thread_access_mode(types::AccessMode mode) {
    return [mode](types::Thread& t) { t.accessMode = mode; };
}

Change set_thread_compact_window(std::optional<std::uint64_t> tokens) {
    return [tokens](types::Thread& t) { t.compactWindow = tokens; };
}

}  // namespace morvellan_server::persistence::store::changes
