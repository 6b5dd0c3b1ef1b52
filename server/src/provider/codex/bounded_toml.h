// Parsing a TOML text from outside: its nesting is measured before toml++ sees it, since toml++
// recurses once per level without a bound and a deep enough text overflows the stack.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
#include <toml++/toml.h>

#include "result.h"

namespace morvellan_server::provider::codex {

// The deepest nesting parse_toml takes.
inline constexpr std::size_t kTomlMaxDepth = 128;

// Whether a value of the text stands deeper than max_depth, counted outside strings and comments:
// each part of a table header's or a key's dotted name is one level (a key counts from its table
// header, or from the inline table holding it), an array of tables one more, and an array's
// items one level below the array. A text that is not TOML is measured as far as it looks like
// TOML; the parser refuses the rest.
bool toml_nests_deeper_than(std::string_view text, std::size_t max_depth);

// The document; an error (one sentence, holding none of the text) when it nests deeper than
// kTomlMaxDepth or is not valid TOML.
Result<toml::table> parse_toml(std::string_view text);

// parse_toml's document of the file's text; none after one warning under log_target that names
// the file (as a JSON string) and says why.
std::optional<toml::table> parse_toml_or_warn(const std::filesystem::path& file, std::string_view text,
                                              std::string_view log_target);

}  // namespace morvellan_server::provider::codex
