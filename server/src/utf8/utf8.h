// UTF-8 over texts that may hold stray bytes: validation, character walking and the lossy repair.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace morvellan_server::utf8 {

// The length of the valid sequence starting at text[at], or 0 when none starts there.
std::size_t sequence_length(std::string_view text, std::size_t at);

// The code point of the valid sequence at text[at] into `out`, and the sequence's length; 0 when
// none starts there.
std::size_t decode(std::string_view text, std::size_t at, char32_t& out);

// Bytes of the character at `at`: a valid sequence is one character, and so is each stray byte.
std::size_t char_length(std::string_view text, std::size_t at);

std::size_t char_count(std::string_view text);

// Byte offset after the first `chars` characters (the text's size when it has fewer).
std::size_t char_offset(std::string_view text, std::size_t chars);

// The offset of the first byte that starts no valid sequence, or npos for valid text.
std::size_t first_invalid(std::string_view text);

bool is_valid(std::string_view text);

// How many bytes at the text's end (0 to 3) begin a sequence that the end cuts short: a text read
// in pieces keeps them for the next piece, so each piece decodes as the whole would.
std::size_t unfinished_tail(std::string_view text);

// Each broken sequence becomes one U+FFFD: a lead byte with the continuation bytes that fit it
// up to where it breaks off (a truncated sequence is one), or else a single byte, so a run of
// stray bytes gives one U+FFFD per byte ("\xC0\x80" gives two). Valid text comes back as it was.
std::string lossy(std::string_view text);

// Appends the code point's encoding (the caller gives a scalar value).
void append(std::string& out, char32_t code_point);

}  // namespace morvellan_server::utf8
