// Character walking over texts that may hold stray bytes: a valid UTF-8 sequence is one
// character, and so is each byte that starts none.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace morvellan_server::logging {

// Bytes of the character at `at` (1 for a stray byte).
std::size_t char_length(std::string_view text, std::size_t at);

std::size_t char_count(std::string_view text);

// Byte offset after the first `chars` characters (the text's size when it has fewer).
std::size_t char_offset(std::string_view text, std::size_t chars);

bool is_valid_utf8(std::string_view text);

// Stray bytes become U+FFFD.
std::string to_valid_utf8(std::string_view text);

// Unicode white space (the White_Space property), line breaks included.
bool is_space(char32_t c);
// Bytes of the white-space character that starts at `at`, or that ends at `end`; 0 when there is none.
std::size_t space_at(std::string_view text, std::size_t at);
std::size_t space_before(std::string_view text, std::size_t end);

std::string_view trim_space(std::string_view text);
std::string_view trim_space_start(std::string_view text);
std::string_view trim_space_end(std::string_view text);

// The longest prefix of at most `max_bytes` bytes that splits no UTF-8 sequence.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes);

}  // namespace morvellan_server::logging
