// The store's reads: copies out of memory, never the database.
#include "persistence/store/store.h"

namespace morvellan_server::persistence::store {

types::Thread* Store::find_locked(std::string_view id) {
    for (types::Thread& t : threads_) {
        if (t.id == id) return &t;
    }
    return nullptr;
}

std::optional<types::Thread> Store::find_thread(std::string_view id) const {
    std::lock_guard guard(lock_);
    for (const types::Thread& t : threads_) {
        if (t.id == id) return t;
    }
    return std::nullopt;
}

std::vector<types::Thread> Store::snapshot_threads() const {
    std::lock_guard guard(lock_);
    return threads_;
}

std::vector<types::Folder> Store::list_folders() const {
    std::lock_guard guard(lock_);
    return folders_;
}

settings::Settings Store::read_settings() const {
    std::lock_guard guard(lock_);
    return settings_;
}

std::vector<std::pair<types::AgentKind, std::string>> Store::known_sessions() const {
    std::lock_guard guard(lock_);
    std::vector<std::pair<types::AgentKind, std::string>> out;
    for (const types::Thread& t : threads_) {
        if (t.sessionId) out.emplace_back(t.agent, *t.sessionId);
    }
    return out;
}

std::vector<std::string> Store::imported_sources() const {
    std::lock_guard guard(lock_);
    std::vector<std::string> out;
    for (const types::Thread& t : threads_) {
        if (t.importedFrom) out.push_back(*t.importedFrom);
    }
    return out;
}

}  // namespace morvellan_server::persistence::store
