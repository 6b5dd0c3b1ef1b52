// Every event published for a chat, as one line of that chat's log: a level, a short source word
// and a text a person can read. Answer and reasoning pieces are never written.
#pragma once

#include <string>
#include <string_view>

#include "events/server_event.h"
#include "logging/thread_log/thread_log.h"

namespace morvellan_server::events {

// Offers the event's line to `log`; nothing is built while the log is off or when its level would
// not take the line. Long free texts are written whole only at trace; below it a message, plan,
// summary or objective becomes its length, and a tool's summary or an approval's detail is left out.
void log_event(logging::thread_log::ThreadLog& log, std::string_view chat_id, const ServerEvent& event);
// The same, to the process-wide chat log.
void log_event(std::string_view chat_id, const ServerEvent& event);

// The text itself when `full`, else "<N chars>" with N its count of characters.
std::string text_or_length(bool full, std::string_view text);

std::string_view none_text();     // "none"
std::string_view default_text();  // "default"

}  // namespace morvellan_server::events
