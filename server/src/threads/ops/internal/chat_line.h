// Inside the chat operations: the line a change writes to the chat's log, and how it shows values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "logging/level.h"
#include "logging/thread_log/thread_log.h"

namespace morvellan_server::threads::ops::detail {

inline constexpr std::string_view kChatSource = "chat";

inline void chat_line(std::string_view id, std::string text) {
    logging::thread_log::log_text(logging::LogLevel::Info, id, kChatSource, std::move(text));
}

inline std::string or_default(const std::optional<std::string>& value) { return value ? *value : "default"; }
inline std::string flag(bool on) { return on ? "true" : "false"; }

}  // namespace morvellan_server::threads::ops::detail
