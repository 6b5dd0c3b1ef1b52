#include "json/writer.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "json/text.h"
#include "utf8/utf8.h"

namespace morvellan_server::json {

namespace {

// Copies the kBlock bytes at p to d and tells how many of them, from the first, need no escape
// (kBlock when none does): plain text goes a block at a time.
#if defined(__SSE2__)
constexpr std::size_t kBlock = 16;
// A bit for each of the kBlock bytes at p that needs care: a control, a quote, a backslash, or a
// byte of a multi-byte sequence.
int care_mask(const char* p) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed, so that bytes from 0x80 on count as below a space too.
    const __m128i care = _mm_or_si128(
        _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20)),
        _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))));
    return _mm_movemask_epi8(care);
}
std::size_t plain_prefix(const char* p, char* d) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    const auto mask = static_cast<unsigned>(care_mask(p));
    return mask == 0 ? kBlock : static_cast<std::size_t>(std::countr_zero(mask));
}
#else
// The high bit of each of the eight bytes that a string cannot hold as it is: a control, a quote,
// a backslash, or a byte of a multi-byte sequence (which is checked). Bits above the first may be
// wrong; the first is exact.
std::uint64_t needs_care(std::uint64_t bytes) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    const auto zero = [](std::uint64_t v) { return (v - kOnes) & ~v; };
    return (bytes | ((bytes - kOnes * 0x20) & ~bytes) | zero(bytes ^ (kOnes * '"')) | zero(bytes ^ (kOnes * '\\'))) &
           kHigh;
}

constexpr std::size_t kBlock = 8;
std::size_t plain_prefix(const char* p, char* d) {
    std::uint64_t bytes;
    std::memcpy(&bytes, p, 8);
    std::memcpy(d, p, 8);
    const std::uint64_t care = needs_care(bytes);
    if (care == 0) return 8;
    return std::endian::native == std::endian::little ? static_cast<std::size_t>(std::countr_zero(care)) / 8 : 0;
}
#endif

// The escape of each control, padded to eight bytes, and its length.
struct ControlEscape {
    char text[8];
    std::size_t length;
};
constexpr std::array<ControlEscape, 0x20> kControlEscapes = [] {
    constexpr char kHex[] = "0123456789abcdef";
    std::array<ControlEscape, 0x20> table{};
    for (std::size_t c = 0; c < table.size(); ++c) {
        ControlEscape& e = table[c];
        const char shorthand = c == '\b'   ? 'b'
                               : c == '\t' ? 't'
                               : c == '\n' ? 'n'
                               : c == '\f' ? 'f'
                               : c == '\r' ? 'r'
                                           : 0;
        e.text[0] = '\\';
        if (shorthand != 0) {
            e.text[1] = shorthand;
            e.length = 2;
        } else {
            e.text[1] = 'u';
            e.text[2] = '0';
            e.text[3] = '0';
            e.text[4] = kHex[c >> 4];
            e.text[5] = kHex[c & 0xF];
            e.length = 6;
        }
    }
    return table;
}();

// The length of the valid UTF-8 sequence at p (before end), 0 when there is none.
std::size_t sequence_at(const char* p, const char* end, std::string_view text) {
    const auto byte = [&](std::ptrdiff_t i) { return static_cast<unsigned char>(p[i]); };
    const unsigned char lead = byte(0);
    const std::ptrdiff_t left = end - p;
    // The common leads whose continuation bytes take any value of 0x80 to 0xBF, checked here.
    if (lead >= 0xC2 && lead <= 0xDF) return left >= 2 && (byte(1) & 0xC0) == 0x80 ? 2 : 0;
    if (lead >= 0xE1 && lead <= 0xEF && lead != 0xED && left >= 3 && (byte(1) & 0xC0) == 0x80 &&
        (byte(2) & 0xC0) == 0x80)
        return 3;
    return utf8::sequence_length(text, static_cast<std::size_t>(p - text.data()));
}

// Writes the byte at p that may need care and moves both on: a control, a quote or a backslash
// escaped, other ASCII as it is, a valid UTF-8 sequence whole, and a byte that starts no valid
// sequence as U+FFFD, so that what is written is always UTF-8.
inline void write_one(const char*& p, char*& d, const char* end, std::string_view text) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20) {
        const ControlEscape& e = kControlEscapes[c];
        std::memcpy(d, e.text, sizeof e.text);
        d += e.length;
        ++p;
    } else if (c == '"' || c == '\\') {
        d[0] = '\\';
        d[1] = static_cast<char>(c);
        d += 2;
        ++p;
    } else if (c < 0x80) {
        *d++ = static_cast<char>(c);
        ++p;
    } else if (const std::size_t n = sequence_at(p, end, text); n != 0) {
        for (std::size_t i = 0; i < n; ++i) d[i] = p[i];
        d += n;
        p += n;
    } else {
        std::memcpy(d, "\xEF\xBF\xBD", 3);
        d += 3;
        ++p;
    }
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
    // Written straight into the string, kept with room for the longest step (a block of escapes,
    // or an escape or a character) ahead; it grows only when escapes take more than half the
    // text's length again, and then by what the rest of this text can need, never by the size of
    // the document it is written into.
    constexpr std::size_t kRoom = 16;
    static_assert(kRoom >= kBlock && kRoom >= sizeof(ControlEscape::text));
    constexpr std::size_t kBlockRoom = kBlock * 7;  // a block of six-byte escapes, and a store
    std::size_t used = out.size();
    out.resize(used + text.size() + text.size() / 2 + 2 + (text.size() >= 2 * kBlock ? kBlockRoom : kRoom));
    char* d = out.data() + used;
    const char* p = text.data();
    const char* const end = p + text.size();
    const auto room = [&] { return static_cast<std::size_t>(out.data() + out.size() - d); };
    const auto grow = [&] {
        used = static_cast<std::size_t>(d - out.data());
        // Twice what is left, so a text of escapes grows a few times, each by less than the last.
        out.resize(used + 2 * static_cast<std::size_t>(end - p) + kBlockRoom + 2);
        d = out.data() + used;
    };
    *d++ = '"';
#if defined(__SSE2__)
    // A block at a time while a whole block follows it: each byte that needs care is found from the
    // block's mask, so finding the next one does not wait for the last one to be written.
    while (end - p >= static_cast<std::ptrdiff_t>(2 * kBlock)) {
        if (room() < kBlockRoom) grow();
        const char* const block = p;
        for (auto mask = static_cast<unsigned>(care_mask(block)); mask != 0; mask &= mask - 1) {
            const char* const at = block + std::countr_zero(mask);
            if (at < p) continue;  // inside a character already written
            // The plain bytes before it: a whole block is stored, as much of it kept.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
            d += at - p;
            p = at;
            write_one(p, d, end, text);
        }
        if (p < block + kBlock) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
            d += block + kBlock - p;
            p = block + kBlock;
        }
    }
#endif
    while (p < end) {
        if (room() < kRoom) grow();
        if (static_cast<std::size_t>(end - p) >= kBlock) {
            const std::size_t plain = plain_prefix(p, d);
            d += plain;
            p += plain;
            if (plain == kBlock) continue;
        }
        write_one(p, d, end, text);
    }
    *d++ = '"';
    out.resize(static_cast<std::size_t>(d - out.data()));
}

void Writer::null() {
    prefix();
    *out_ += "null";
    need_comma_ = true;
}

void Writer::boolean(bool value) {
    prefix();
    *out_ += value ? "true" : "false";
    need_comma_ = true;
}

void Writer::number(std::uint64_t value) {
    prefix();
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out_->append(buf, static_cast<std::size_t>(res.ptr - buf));
    need_comma_ = true;
}

void Writer::number(std::int64_t value) {
    prefix();
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out_->append(buf, static_cast<std::size_t>(res.ptr - buf));
    need_comma_ = true;
}

void Writer::number(double value) {
    if (!std::isfinite(value)) return null();
    prefix();
    append_double(*out_, value);
    need_comma_ = true;
}

void Writer::number(float value) {
    if (!std::isfinite(value)) return null();
    prefix();
    append_float(*out_, value);
    need_comma_ = true;
}

void Writer::string(std::string_view text) {
    prefix();
    append_quoted(*out_, text);
    need_comma_ = true;
}

void Writer::raw(std::string_view json) {
    prefix();
    *out_ += json;
    need_comma_ = true;
}

void Writer::begin_object() {
    prefix();
    out_->push_back('{');
    need_comma_ = false;
}

void Writer::key(std::string_view name) {
    prefix();
    append_quoted(*out_, name);
    out_->push_back(':');
    need_comma_ = false;
}

void Writer::end_object() {
    out_->push_back('}');
    need_comma_ = true;
}

void Writer::begin_array() {
    prefix();
    out_->push_back('[');
    need_comma_ = false;
}

void Writer::end_array() {
    out_->push_back(']');
    need_comma_ = true;
}

}  // namespace morvellan_server::json
