// Unicode white space in UTF-8 texts that may hold stray bytes: finding it, trimming it, and cutting
// a text without splitting a character.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace morvellan_server::utf8 {

// The ASCII white space: tab, line feed, vertical tab, form feed, carriage return and space.
constexpr bool is_ascii_space(char c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20; }

// Bytes of the white-space character (the White_Space property, line breaks included) that starts
// at `at`, or that ends right before `end`; 0 when there is none.
std::size_t space_at(std::string_view text, std::size_t at);
std::size_t space_before(std::string_view text, std::size_t end);

std::string_view trim_space(std::string_view text);

// The words of the text, split at runs of white space.
std::vector<std::string_view> split_at_space(std::string_view text);
std::string_view trim_space_start(std::string_view text);
std::string_view trim_space_end(std::string_view text);

// The longest prefix of at most `max_bytes` bytes that splits no UTF-8 sequence.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes);
// The longest suffix of at most `max_bytes` bytes that starts no UTF-8 sequence in its middle.
std::string_view tail_at_char_boundary(std::string_view text, std::size_t max_bytes);

}  // namespace morvellan_server::utf8
