#include "json/writer.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "json/text.h"
#include "utf8/utf8.h"

namespace morvellan_server::json {

namespace {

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

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Written straight into the string, kept with room for the longest step (a word, an escape or
    // a character) ahead; it grows only when escapes take more than half the text's length again.
    constexpr std::size_t kRoom = 16;
    std::size_t used = out.size();
    out.resize(used + text.size() + text.size() / 2 + 2 + kRoom);
    char* d = out.data() + used;
    char* limit = out.data() + out.size() - kRoom;
    *d++ = '"';
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        if (d > limit) {
            used = static_cast<std::size_t>(d - out.data());
            out.resize(out.size() * 2);
            d = out.data() + used;
            limit = out.data() + out.size() - kRoom;
        }
        if (end - p >= 8) {
            // Plain text a word at a time, up to the first byte that needs care.
            std::uint64_t bytes;
            std::memcpy(&bytes, p, 8);
            std::memcpy(d, p, 8);
            const std::uint64_t care = needs_care(bytes);
            std::size_t plain = 8;
            if (care != 0) plain = std::endian::native == std::endian::little ? std::countr_zero(care) / 8 : 0;
            d += plain;
            p += plain;
            if (plain == 8) continue;
        }
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            *d++ = static_cast<char>(c);
            ++p;
            continue;
        }
        if (c >= 0x80) {
            // What is written is always UTF-8: a byte that starts no valid sequence becomes U+FFFD.
            const std::size_t n = utf8::sequence_length(text, static_cast<std::size_t>(p - text.data()));
            if (n != 0) {
                std::memcpy(d, p, n);
                d += n;
                p += n;
            } else {
                std::memcpy(d, "\xEF\xBF\xBD", 3);
                d += 3;
                ++p;
            }
            continue;
        }
        ++p;
        *d++ = '\\';
        switch (c) {
            case '"': *d++ = '"'; break;
            case '\\': *d++ = '\\'; break;
            case '\b': *d++ = 'b'; break;
            case '\t': *d++ = 't'; break;
            case '\n': *d++ = 'n'; break;
            case '\f': *d++ = 'f'; break;
            case '\r': *d++ = 'r'; break;
            default:
                *d++ = 'u';
                *d++ = '0';
                *d++ = '0';
                *d++ = kHex[c >> 4];
                *d++ = kHex[c & 0xF];
        }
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
