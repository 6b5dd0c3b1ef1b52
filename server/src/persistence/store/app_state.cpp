#include "persistence/store/internal/app_state.h"

#include "persistence/store/internal/statements.h"
#include "persistence/store/store.h"

namespace morvellan_server::persistence::store {

Status delete_app_state(sqlite::Connection& db, std::string_view key) {
    return run_statement(db, "DELETE FROM app_state WHERE key = ?1", key);
}

std::optional<std::string> Store::get_app_state(std::string_view key) const {
    std::lock_guard guard(lock_);
    auto cached = connection_.cached("SELECT value FROM app_state WHERE key = ?1");
    if (!cached) return std::nullopt;
    sqlite::Statement& st = **cached;
    if (!st.bind(1, key)) return std::nullopt;
    auto row = st.step();
    if (!row || !*row) return std::nullopt;
    auto value = st.text(0);
    if (!value) return std::nullopt;
    return std::move(*value);
}

Status Store::set_app_state(std::string_view key, std::string_view value) {
    std::lock_guard guard(lock_);
    return run_one(connection_,
                   "INSERT INTO app_state (key, value) VALUES (?1, ?2) "
                   "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                   key, value);
}

}  // namespace morvellan_server::persistence::store
