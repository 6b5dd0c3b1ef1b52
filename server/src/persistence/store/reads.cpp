// The store's reads: copies out of memory, never the database.
#include "persistence/store/store.h"

namespace morvellan_server::persistence::store {

Store::Stored* Store::find_locked(std::string_view id) {
    for (Stored& s : threads_) {
        if (s.chat.id == id) return &s;
    }
    return nullptr;
}

std::optional<types::Thread> Store::find_thread(std::string_view id) const {
    std::lock_guard guard(lock_);
    for (const Stored& s : threads_) {
        if (s.chat.id == id) return s.chat;
    }
    return std::nullopt;
}

std::vector<types::Thread> Store::snapshot_threads() const {
    std::lock_guard guard(lock_);
    std::vector<types::Thread> out;
    out.reserve(threads_.size());
    for (const Stored& s : threads_) out.push_back(s.chat);
    return out;
}

std::vector<types::Thread> Store::thread_summaries() {
    std::lock_guard guard(lock_);
    std::vector<types::Thread> out;
    out.reserve(threads_.size());
    for (Stored& s : threads_) append_summary(out, s.chat, s.kept.positions());
    return out;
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
    for (const Stored& s : threads_) {
        if (s.chat.sessionId) out.emplace_back(s.chat.agent, *s.chat.sessionId);
    }
    return out;
}

std::vector<std::string> Store::imported_sources() const {
    std::lock_guard guard(lock_);
    std::vector<std::string> out;
    for (const Stored& s : threads_) {
        if (s.chat.importedFrom) out.push_back(*s.chat.importedFrom);
    }
    return out;
}

}  // namespace morvellan_server::persistence::store
