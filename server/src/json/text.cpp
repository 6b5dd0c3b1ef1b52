#include "json/text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace morvellan_server::json {

namespace {

// Lays out shortest digits the way the stored texts have always had them: plain decimals with
// ".0" for whole numbers in a range, otherwise an exponent without "+" ("1e20", "1.5e-7").
void lay_out(std::string& out, const char* sci, std::size_t len, int max_int_digits, int min_exp) {
    // sci is "[-]d[.ddd]e[+-]xx"
    std::size_t i = 0;
    if (sci[0] == '-') {
        out.push_back('-');
        i = 1;
    }
    char digits[32];
    int n = 0;
    for (; i < len && sci[i] != 'e'; ++i) {
        if (sci[i] != '.') digits[n++] = sci[i];
    }
    int exp10 = 0;
    std::from_chars(sci + i + 1 + (sci[i + 1] == '+' ? 1 : 0), sci + len, exp10);
    const int kk = exp10 + 1;  // 10^(kk-1) <= v < 10^kk
    const int k = kk - n;
    if (k >= 0 && kk <= max_int_digits) {
        out.append(digits, static_cast<std::size_t>(n));
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= max_int_digits) {
        out.append(digits, static_cast<std::size_t>(kk));
        out.push_back('.');
        out.append(digits + kk, static_cast<std::size_t>(n - kk));
    } else if (kk > min_exp && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out.append(digits, static_cast<std::size_t>(n));
    } else {
        out.push_back(digits[0]);
        if (n > 1) {
            out.push_back('.');
            out.append(digits + 1, static_cast<std::size_t>(n - 1));
        }
        out.push_back('e');
        out += std::to_string(kk - 1);
    }
}

}  // namespace

namespace {

// Shortest digits from the standard library, laid out with the width's own thresholds.
template <class F>
void append_shortest(std::string& out, F value, int max_int_digits, int min_exp) {
    if (value == 0) {
        out += std::signbit(value) ? "-0.0" : "0.0";
        return;
    }
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    lay_out(out, buf, static_cast<std::size_t>(res.ptr - buf), max_int_digits, min_exp);
}

}  // namespace

void append_double(std::string& out, double value) { append_shortest(out, value, 16, -5); }
void append_float(std::string& out, float value) { append_shortest(out, value, 13, -6); }

std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) -> unsigned { return static_cast<unsigned char>(text[i]); };
    const unsigned c = byte(at);
    const std::size_t left = text.size() - at;
    auto cont = [&](std::size_t i) { return (byte(i) & 0xC0) == 0x80; };
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(at + 1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (left < 3 || !cont(at + 1) || !cont(at + 2)) return 0;
        const unsigned c1 = byte(at + 1);
        if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
        if (c == 0xED && c1 > 0x9F) return 0;  // surrogates
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (left < 4 || !cont(at + 1) || !cont(at + 2) || !cont(at + 3)) return 0;
        const unsigned c1 = byte(at + 1);
        if (c == 0xF0 && c1 < 0x90) return 0;
        if (c == 0xF4 && c1 > 0x8F) return 0;
        return 4;
    }
    return 0;
}

std::size_t first_invalid_utf8(std::string_view text) {
    constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
    std::size_t at = 0;
    while (at < text.size()) {
        // Plain ASCII, eight bytes at a time: the common case of every text.
        if (text.size() - at >= 8) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + at, 8);
            if ((word & kHighBits) == 0) {
                at += 8;
                continue;
            }
        }
        const std::size_t n = utf8_sequence_length(text, at);
        if (n == 0) return at;
        at += n;
    }
    return std::string_view::npos;
}

std::string describe_string(std::string_view text) { return "string " + debug_quoted(text); }

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
    return out;
}

std::string describe_float(double value) {
    std::string out = "floating point `";
    if (std::isnan(value)) out += "NaN";
    else if (std::isinf(value)) out += value < 0 ? "-inf" : "inf";
    else append_double(out, value);
    out.push_back('`');
    return out;
}

}  // namespace morvellan_server::json
