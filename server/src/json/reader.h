// A pull reader over JSON text: one value at a time, with line and column in its errors and a
// budget of nesting levels for the values that are read (not for those that are only skipped).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace morvellan_server::json {

// A number as the text wrote it: a non-negative integer, a negative integer or a float.
struct Number {
    enum class Kind : std::uint8_t { Unsigned, Signed, Float };
    Kind kind = Kind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
};

// Arrays and objects may nest this many levels minus one.
inline constexpr int kDepthBudget = 128;

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    // The next byte after white space, or 0 at the end of the text.
    char peek();
    bool at_end() { return peek() == 0 && pos_ >= text_.size(); }

    bool read_null();
    bool read_bool(bool& out);
    // A string value, escapes decoded. The view points into the text or into a scratch buffer that
    // the next string read overwrites.
    bool read_string(std::string_view& out);
    bool read_string(std::string& out);
    // A number; anything else is the invalid-type error naming `expected`.
    bool read_number(Number& out, std::string_view expected);

    // Containers. begin_* consume the opening bracket and use one level of the budget; the end is
    // consumed by next_key / next_element returning false with no error, which gives the level back.
    bool begin_object();
    // True with `key` set when a member follows (positioned before its colon); false at the end or
    // on an error (check failed()).
    bool next_key(std::string_view& key);
    bool read_colon();
    bool begin_array();
    bool next_element();

    // Skips one well-formed value of any depth without recursion and without using the budget.
    bool skip_value();
    // After a whole text's value: only white space may follow.
    bool finish();

    // Errors. The message gets " at line L column C" of where reading stopped.
    bool fail(std::string_view message);
    bool fail_peeked(std::string_view message);  // the position includes the byte just peeked
    // "invalid type: <what is next>, expected <expected>"; consumes the scalar it describes.
    bool invalid_type(std::string_view expected);
    bool failed() const { return failed_; }
    const std::string& error() const { return error_; }
    // A place to read again from, taken while nothing has failed: rewinding to it forgets whatever
    // was read or failed since.
    struct Mark {
        std::size_t pos;
        int depth;
        std::uint64_t first[2];
    };
    Mark mark() const { return {pos_, depth_, {first_[0], first_[1]}}; }
    void rewind(const Mark& m) {
        pos_ = m.pos;
        depth_ = m.depth;
        first_[0] = m.first[0];
        first_[1] = m.first[1];
        failed_ = false;
        error_.clear();
    }
    // The budget left, for readers that build nested values themselves.
    int& depth() { return depth_; }
    std::size_t position() const { return pos_; }

private:
    bool expect_literal(std::string_view rest);
    bool scan_string(std::string_view* out);
    bool scan_number(Number* out);
    bool enter();
    void set_error(std::string_view message, std::size_t at);
    void skip_ws();

    std::string_view text_;
    std::size_t pos_ = 0;
    int depth_ = kDepthBudget;
    std::uint64_t first_[2] = {0, 0};  // per open level: no member or element read yet
    bool failed_ = false;
    std::string error_;
    std::string scratch_;
};

}  // namespace morvellan_server::json
