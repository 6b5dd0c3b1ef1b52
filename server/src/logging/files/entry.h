// What a log line is made of: where it comes from, its body, and the record a writer renders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "logging/level.h"
#include "types/agent_kind.h"

namespace morvellan_server::logging::files {

struct LogContext {
    std::optional<std::string> chat_id;
    std::optional<std::string> message_id;
    std::optional<std::uint32_t> process_id;
    std::optional<types::AgentKind> agent_kind;
};

struct LogBody {
    enum class Kind : std::uint8_t {
        Raw,      // an agent's raw line, written whole (trace)
        Outline,  // an agent's raw line, written as an outline or whole when it shows an error
        Text,     // a message
    };
    Kind kind = Kind::Text;
    std::string text;
};

inline LogBody text_body(std::string text) { return {LogBody::Kind::Text, std::move(text)}; }
inline LogBody raw_body(std::string text) { return {LogBody::Kind::Raw, std::move(text)}; }
inline LogBody outline_body(std::string text) { return {LogBody::Kind::Outline, std::move(text)}; }

struct LogEntry {
    LogBody body;
    std::optional<std::string> chat_id;
    std::optional<std::string> message_id;
    std::optional<std::uint32_t> process_id;
    std::optional<types::AgentKind> agent_kind;  // chooses the file; not rendered
    std::string file_name;                       // empty for chat-log entries
    std::string source;                          // "out", "in", "stderr", "chat", or empty
    std::uint64_t time = 0;                      // milliseconds since 1970, UTC
    LogLevel level = LogLevel::Info;
};

// The text an entry holds beside its own size, for the writer channel's budget.
inline std::size_t text_bytes(const LogEntry& e) {
    std::size_t n = e.body.text.size() + e.file_name.size() + e.source.size();
    if (e.chat_id) n += e.chat_id->size();
    if (e.message_id) n += e.message_id->size();
    return n;
}

// The warning a writer writes before `next` for `n` entries its channel dropped: same file and
// time as `next`, and no chat, message or process of its own.
LogEntry dropped_entry(std::uint64_t n, const LogEntry& next);

}  // namespace morvellan_server::logging::files
