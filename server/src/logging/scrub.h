// Secrets out of what is written: the rule table over free text, the walk over JSON values that
// blanks strings under sensitive names, and cutting long texts by characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "json/value_fwd.h"

namespace morvellan_server::logging::scrub {

// Limits in use: every string inside a JSON value, and the message text of a log line.
inline constexpr std::size_t kJsonStringLimit = 300;
inline constexpr std::size_t kMessageLimit = 4000;

// Every rule in order, each replacing all its matches in what the rule before it left.
std::string scrub_text(std::string_view text);

// In place. `sensitive` says the value stands below a sensitive name; callers pass false.
void scrub_json(json::Value& value, bool sensitive = false);
void scrub_json(json::OrderedValue& value, bool sensitive = false);

// The first `limit` characters and "…(+N chars)" when the text is longer.
std::string truncate_chars(std::string_view text, std::size_t limit);

// Whether a JSON member of this name has its strings blanked (apiKey, x-api-key, extraHeaders).
bool is_sensitive_name(std::string_view name);

// How many of the five rules compiled (the table leaves out a rule that does not).
std::size_t compiled_rule_count();

// One pass of every rule's matcher over the text, finding matches without replacing anything;
// returns how many it found. The benchmark's baseline.
std::size_t count_matches(std::string_view text);

}  // namespace morvellan_server::logging::scrub
