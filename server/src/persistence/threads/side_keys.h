// The four app_state rows a chat keeps beside its threads row: its compact window, its background
// and whether it is a favourite or pinned. Each key is a prefix followed by the chat's id.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "persistence/sqlite/transaction.h"
#include "result.h"

namespace morvellan_server::persistence::threads {

inline constexpr std::string_view kCompactWindowPrefix = "compact-window:";
inline constexpr std::string_view kChatBackgroundPrefix = "chat-background:";
inline constexpr std::string_view kFavoritePrefix = "favorite:";
inline constexpr std::string_view kPinnedPrefix = "pinned:";

// In the order compact-window, chat-background, favorite, pinned.
std::array<std::string, 4> side_keys(std::string_view chat_id);

// Inserts or replaces the row; with none, deletes it (deleting an absent row is no failure).
Status write_side_key(sqlite::Transaction& tx, std::string_view key, const std::optional<std::string>& value);

// One or more decimal digits, optionally after one "+", within 64 bits; anything else is none.
std::optional<std::uint64_t> parse_compact_window(std::string_view value);

}  // namespace morvellan_server::persistence::threads
