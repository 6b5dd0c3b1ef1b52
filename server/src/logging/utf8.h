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

}  // namespace morvellan_server::logging
