#include "utf8/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <bit>
#include <cstdint>
#include <cstring>

namespace morvellan_server::utf8 {
namespace {

// Length of the valid sequence at text[at], or 0 with `bad` set to how many bytes form the
// longest invalid prefix there (at least 1).
std::size_t checked_sequence(std::string_view text, std::size_t at, std::size_t& bad) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    bad = 1;
    if (lead < 0x80) return 1;
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (at + i >= text.size()) return 0;
        const unsigned char c = byte(i);
        if (c < (i == 1 ? low : 0x80) || c > (i == 1 ? high : 0xBF)) return 0;
        bad = i + 1;
    }
    return length;
}

}  // namespace

std::size_t sequence_length(std::string_view text, std::size_t at) {
    std::size_t bad;
    return checked_sequence(text, at, bad);
}

std::size_t decode(std::string_view text, std::size_t at, char32_t& out) {
    const std::size_t n = sequence_length(text, at);
    if (n == 0) return 0;
    static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t c = static_cast<unsigned char>(text[at]) & kLeadBits[n];
    for (std::size_t i = 1; i < n; ++i) c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    out = c;
    return n;
}

std::size_t char_length(std::string_view text, std::size_t at) {
    const std::size_t n = sequence_length(text, at);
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

std::size_t first_invalid(std::string_view text) {
    const auto* const bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t at = 0;
    while (at < size) {
        // Plain ASCII a block at a time, then straight to the first byte that is not.
#if defined(__SSE2__)
        if (size - at >= 16) {
            const auto mask =
                static_cast<unsigned>(_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at))));
            if (mask == 0) {
                at += 16;
                continue;
            }
            at += static_cast<std::size_t>(std::countr_zero(mask));
        }
#else
        if (size - at >= 8) {
            std::uint64_t word;
            std::memcpy(&word, bytes + at, 8);
            if ((word & 0x8080808080808080ULL) == 0) {
                at += 8;
                continue;
            }
        }
#endif
        const unsigned char lead = bytes[at];
        if (lead < 0x80) {
            ++at;
            continue;
        }
        // The common leads whose continuation bytes take any value of 0x80 to 0xBF, checked here.
        const auto continuation = [&](std::size_t i) { return (bytes[at + i] & 0xC0) == 0x80; };
        if (lead >= 0xE1 && lead <= 0xEF && lead != 0xED && size - at >= 3 && continuation(1) && continuation(2)) {
            at += 3;
            continue;
        }
        if (lead >= 0xC2 && lead <= 0xDF && size - at >= 2 && continuation(1)) {
            at += 2;
            continue;
        }
        const std::size_t n = sequence_length(text, at);
        if (n == 0) return at;
        at += n;
    }
    return std::string_view::npos;
}

bool is_valid(std::string_view text) { return first_invalid(text) == std::string_view::npos; }

std::size_t announced_length(char lead) {
    const auto byte = static_cast<unsigned char>(lead);
    return byte < 0xC0 ? 0 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : byte < 0xF8 ? 4 : 0;
}

std::size_t unfinished_tail(std::string_view text, Leads leads) {
    // Only the last byte that is no continuation can start the sequence the end cuts short.
    for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
        const std::size_t at = text.size() - back;
        const auto byte = static_cast<unsigned char>(text[at]);
        if ((byte & 0xC0) == 0x80) continue;
        if (announced_length(text[at]) <= back) return 0;
        if (leads == Leads::ByLength) return back;
        if (byte < 0xC2 || byte > 0xF4) return 0;
        std::size_t bad;
        return checked_sequence(text, at, bad) == 0 && bad == back ? back : 0;
    }
    return 0;
}

std::string lossy(std::string_view text) {
    if (is_valid(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size();) {
        std::size_t bad;
        const std::size_t n = checked_sequence(text, i, bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    return out;
}

void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace morvellan_server::utf8
