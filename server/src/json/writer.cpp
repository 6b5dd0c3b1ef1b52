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
    out.reserve(out.size() + text.size() + 2);
    out.push_back('"');
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Plain text eight bytes at a time, the bulk of most strings.
        while (text.size() - i >= 8) {
            std::uint64_t bytes;
            std::memcpy(&bytes, text.data() + i, 8);
            if (const std::uint64_t care = needs_care(bytes); care != 0) {
                if constexpr (std::endian::native == std::endian::little) i += std::countr_zero(care) / 8;
                break;
            }
            i += 8;
        }
        if (i == text.size()) break;
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') continue;
        if (c >= 0x80) {
            // What is written is always UTF-8: a byte that starts no valid sequence becomes U+FFFD.
            if (const std::size_t n = utf8::sequence_length(text, i); n != 0) {
                i += n - 1;
                continue;
            }
            out.append(text.data() + run, i - run);
            run = i + 1;
            out += "\xEF\xBF\xBD";
            continue;
        }
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default: {
                const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                out.append(escape, sizeof escape);
            }
        }
    }
    out.append(text.data() + run, text.size() - run);
    out.push_back('"');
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
