#include "json/writer.h"

#include <charconv>
#include <cmath>

#include "json/text.h"
#include "utf8/utf8.h"

namespace morvellan_server::json {

void append_quoted(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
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
            default:
                out += "\\u00";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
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
