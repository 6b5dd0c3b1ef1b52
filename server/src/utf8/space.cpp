#include "utf8/space.h"

#include "utf8/utf8.h"

namespace morvellan_server::utf8 {
namespace {

// Every white-space character is at most three bytes long, and each of its encodings starts with
// a lead byte, so matching the bytes needs no decoding: a stray byte before them changes nothing.
std::size_t space_length(std::string_view b) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
    if (b.size() == 1) return (at(0) >= 0x09 && at(0) <= 0x0D) || at(0) == 0x20 ? 1 : 0;
    if (b.size() == 2) return at(0) == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0) ? 2 : 0;
    if (b.size() != 3) return 0;
    const unsigned c = (at(0) << 16) | (at(1) << 8) | at(2);
    const bool space = c == 0xE19A80 ||                     // U+1680
                       (c >= 0xE28080 && c <= 0xE2808A) ||  // U+2000..U+200A
                       c == 0xE280A8 || c == 0xE280A9 ||    // U+2028, U+2029
                       c == 0xE280AF || c == 0xE2819F ||    // U+202F, U+205F
                       c == 0xE38080;                       // U+3000
    return space ? 3 : 0;
}

}  // namespace

std::size_t space_at(std::string_view text, std::size_t at) {
    // Every longer space starts with a byte of 0x80 or more: an ASCII byte decides alone.
    if (at < text.size() && static_cast<unsigned char>(text[at]) < 0x80) return is_ascii_space(text[at]) ? 1 : 0;
    for (std::size_t n = 1; n <= 3 && at + n <= text.size(); ++n) {
        if (space_length(text.substr(at, n)) != 0) return n;
    }
    return 0;
}

std::size_t space_before(std::string_view text, std::size_t end) {
    // And ends with one: so does the byte before the end.
    if (end > 0 && end <= text.size() && static_cast<unsigned char>(text[end - 1]) < 0x80)
        return is_ascii_space(text[end - 1]) ? 1 : 0;
    for (std::size_t n = 1; n <= 3 && n <= end; ++n) {
        if (space_length(text.substr(end - n, n)) != 0) return n;
    }
    return 0;
}

std::string_view trim_space_start(std::string_view text) {
    std::size_t i = 0;
    for (;;) {
        // Most lines start with an ASCII byte: decided here, without a call.
        if (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) {
            if (!is_ascii_space(text[i])) break;
            ++i;
            continue;
        }
        const std::size_t n = space_at(text, i);
        if (n == 0) break;
        i += n;
    }
    return text.substr(i);
}

std::string_view trim_space_end(std::string_view text) {
    std::size_t end = text.size();
    for (;;) {
        if (end > 0 && static_cast<unsigned char>(text[end - 1]) < 0x80) {
            if (!is_ascii_space(text[end - 1])) break;
            --end;
            continue;
        }
        const std::size_t n = space_before(text, end);
        if (n == 0) break;
        end -= n;
    }
    return text.substr(0, end);
}

std::string_view trim_space(std::string_view text) { return trim_space_end(trim_space_start(text)); }

std::vector<std::string_view> split_at_space(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < text.size()) {
        if (const std::size_t space = space_at(text, at)) {
            at += space;
            continue;
        }
        const std::size_t start = at;
        while (at < text.size() && space_at(text, at) == 0) at += char_length(text, at);
        words.push_back(text.substr(start, at - start));
    }
    return words;
}

std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    const auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
    std::size_t cut = max_bytes;
    // A sequence has at most three continuation bytes; more in a row are stray and cut where asked.
    while (cut > 0 && cut + 3 > max_bytes && continuation(cut)) --cut;
    if (continuation(cut)) cut = max_bytes;
    return text.substr(0, cut);
}

std::string_view tail_at_char_boundary(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    const auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
    const std::size_t mark = text.size() - max_bytes;
    std::size_t from = mark;
    // As for the prefix: past at most three continuation bytes, and a longer run is stray.
    while (from < text.size() && from < mark + 3 && continuation(from)) ++from;
    if (from < text.size() && continuation(from)) from = mark;
    return text.substr(from);
}

}  // namespace morvellan_server::utf8
