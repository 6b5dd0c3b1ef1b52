#include "logging/utf8.h"

#include "json/text.h"

namespace morvellan_server::logging {

std::size_t char_length(std::string_view text, std::size_t at) {
    const std::size_t n = json::utf8_sequence_length(text, at);
    return n == 0 ? 1 : n;
}

std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); i += char_length(text, i)) ++count;
    return count;
}

std::size_t char_offset(std::string_view text, std::size_t chars) {
    std::size_t i = 0;
    for (; i < text.size() && chars > 0; --chars) i += char_length(text, i);
    return i;
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = json::utf8_sequence_length(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string to_valid_utf8(std::string_view text) {
    if (is_valid_utf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = json::utf8_sequence_length(text, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    return out;
}

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

namespace {

// The code point of the well-formed sequence of `n` bytes at `at`.
char32_t decode(std::string_view text, std::size_t at, std::size_t n) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    switch (n) {
        case 1: return b(0);
        case 2: return ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
        case 3: return ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
        default: return ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
    }
}

}  // namespace

std::size_t space_at(std::string_view text, std::size_t at) {
    if (at >= text.size()) return 0;
    const std::size_t n = json::utf8_sequence_length(text, at);
    return n != 0 && is_space(decode(text, at, n)) ? n : 0;
}

std::size_t space_before(std::string_view text, std::size_t end) {
    // Every space character is at most three bytes long.
    for (std::size_t n = 1; n <= 3 && n <= end; ++n) {
        if (json::utf8_sequence_length(text, end - n) == n) return is_space(decode(text, end - n, n)) ? n : 0;
    }
    return 0;
}

std::string_view trim_space_start(std::string_view text) {
    std::size_t i = 0;
    while (std::size_t n = space_at(text, i)) i += n;
    return text.substr(i);
}

std::string_view trim_space_end(std::string_view text) {
    std::size_t end = text.size();
    while (std::size_t n = space_before(text, end)) end -= n;
    return text.substr(0, end);
}

std::string_view trim_space(std::string_view text) { return trim_space_end(trim_space_start(text)); }

std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t cut = max_bytes;
    // Step back over continuation bytes; at most three precede a sequence's end.
    while (cut > 0 && cut + 3 > max_bytes && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut = max_bytes;
    return text.substr(0, cut);
}

}  // namespace morvellan_server::logging
