// Shared pieces of reading and writing JSON text: how numbers are spelt, how found values are
// described in errors, and the validation of UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace morvellan_server::json {

// Shortest text that reads back as the same value: "1.0", "0.001", "1e20", "1.5e-7".
void append_double(std::string& out, double value);
void append_float(std::string& out, float value);

// The length of the valid UTF-8 sequence starting at text[at], or 0 when it is not valid.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);
// The offset of the first byte that starts no valid UTF-8 sequence, or npos for valid text.
std::size_t first_invalid_utf8(std::string_view text);

// A text in double quotes with the escapes of debug output: "a\nb", "\u{1b}".
std::string debug_quoted(std::string_view text);
// How an error names a string it found: string "a\nb".
std::string describe_string(std::string_view text);
std::string describe_float(double value);

}  // namespace morvellan_server::json
