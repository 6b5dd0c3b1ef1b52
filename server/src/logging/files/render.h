// One log entry to one line of text: what of an agent's raw output reaches the disk (the whole
// JSON line, an outline of it, its length or nothing), scrubbed on the way.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/value_fwd.h"
#include "logging/files/entry.h"

namespace morvellan_server::logging::files {

// The line without its line feed, or nothing when the entry is not written.
std::optional<std::string> render_entry(const LogEntry& entry);

// One JSON value with only white space after it; nothing when the text is not one.
std::optional<json::OrderedValue> log_line_from_json(std::string_view text);

bool json_shows_error(const json::OrderedValue& value);

// In place: strings become "<N chars>" except under outline-kept names.
void outline_json(json::OrderedValue& value);

// Compact JSON text, members in their order.
std::string to_compact_json(const json::OrderedValue& value);

// Whether the text, ASCII letters lower-cased, holds "error" or "fail".
bool mentions_error(std::string_view text);

}  // namespace morvellan_server::logging::files
