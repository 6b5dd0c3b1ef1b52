// The compact JSON writer: no white space, the fixed escapes, members in the order they are given.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace morvellan_server::json {

class Writer {
public:
    Writer() = default;
    explicit Writer(std::string& out) : out_(&out) {}
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void null();
    void boolean(bool value);
    void number(std::uint64_t value);
    void number(std::int64_t value);
    void number(double value);  // not finite: null
    void number(float value);   // shortest text that reads back as the same 32-bit value
    void string(std::string_view text);
    // Text that is already one JSON value.
    void raw(std::string_view json);

    void begin_object();
    void key(std::string_view name);
    void end_object();
    void begin_array();
    void end_array();

    std::string& text() { return *out_; }
    std::string take() { return std::move(*out_); }

private:
    void prefix() {
        if (need_comma_) out_->push_back(',');
    }

    std::string own_;
    std::string* out_ = &own_;
    bool need_comma_ = false;
};

// The quoted, escaped form of a text; each byte that starts no valid UTF-8 sequence is written as
// U+FFFD, so the output is always UTF-8.
void append_quoted(std::string& out, std::string_view text);

}  // namespace morvellan_server::json
