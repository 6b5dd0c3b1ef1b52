#include "persistence/threads/side_keys.h"

#include <charconv>

#include "persistence/sqlite/statement.h"

namespace morvellan_server::persistence::threads {

std::array<std::string, 4> side_keys(std::string_view chat_id) {
    auto key = [&](std::string_view prefix) { return std::string(prefix) + std::string(chat_id); };
    return {key(kCompactWindowPrefix), key(kChatBackgroundPrefix), key(kFavoritePrefix), key(kPinnedPrefix)};
}

Status write_side_key(sqlite::Transaction& tx, std::string_view key, const std::optional<std::string>& value) {
    auto st = MV_TRY(value ? tx.connection().cached("INSERT INTO app_state (key, value) VALUES (?1, ?2) "
                                                    "ON CONFLICT (key) DO UPDATE SET value = excluded.value")
                           : tx.connection().cached("DELETE FROM app_state WHERE key = ?1"));
    MV_TRY(value ? st->bind_all(key, *value) : st->bind(1, key));
    return st->run();
}

std::optional<std::uint64_t> parse_compact_window(std::string_view value) {
    if (value.starts_with('+')) value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    for (const char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t out = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
    if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return out;
}

}  // namespace morvellan_server::persistence::threads
