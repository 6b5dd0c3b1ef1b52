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

std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }
std::string duplicate_field(std::string_view name) { return "duplicate field `" + std::string(name) + "`"; }
std::string invalid_length(std::size_t n, std::string_view expected) {
    return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}
std::string unknown_variant(std::string_view name, std::string_view expected) {
    return "unknown variant `" + std::string(name) + "`, expected " + std::string(expected);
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
    if (std::isnan(value))
        out += "NaN";
    else if (std::isinf(value))
        out += value < 0 ? "-inf" : "inf";
    else
        append_double(out, value);
    out.push_back('`');
    return out;
}

}  // namespace morvellan_server::json
