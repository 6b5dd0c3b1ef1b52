// Shared pieces of reading and writing JSON text: how numbers are spelt, how found values are
// described in errors.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace morvellan_server::json {

// Shortest text that reads back as the same value: "1.0", "0.001", "1e20", "1.5e-7".
void append_double(std::string& out, double value);
void append_float(std::string& out, float value);

// A text in double quotes with the escapes of debug output: "a\nb", "\u{1b}".
std::string debug_quoted(std::string_view text);
// How an error names a string it found: string "a\nb".
std::string describe_string(std::string_view text);
std::string describe_float(double value);

// The error texts of records and enumerations: missing field `id`, duplicate field `id`,
// invalid length 3, expected <what>, unknown variant `x`, expected <what>.
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string invalid_length(std::size_t n, std::string_view expected);
std::string unknown_variant(std::string_view name, std::string_view expected);

}  // namespace morvellan_server::json
