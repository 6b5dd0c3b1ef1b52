// UTF-8 over texts that may hold stray bytes: validation, character walking and the lossy repair.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace morvellan_server::utf8 {

// The length of the valid sequence starting at text[at], or 0 when none starts there.
std::size_t sequence_length(std::string_view text, std::size_t at);

// The code point of the valid sequence at text[at] into `out`, and the sequence's length; 0 when
// none starts there.
std::size_t decode(std::string_view text, std::size_t at, char32_t& out);

// A character of a text that may hold stray bytes: a valid sequence and its code point, or one
// stray byte, whose code point is U+FFFD.
struct Char {
    std::string_view bytes;
    char32_t code_point;
    bool valid;
};

// The characters of a text in order, each valid sequence decoded: `for (const Char c : chars(text))`.
class Chars {
public:
    class iterator {
    public:
        using value_type = Char;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        iterator(std::string_view text, std::size_t at) : text_(text), at_(at) { read(); }
        const Char& operator*() const { return current_; }
        const Char* operator->() const { return &current_; }
        iterator& operator++() {
            at_ += current_.bytes.size();
            read();
            return *this;
        }
        iterator operator++(int) {
            iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const iterator& other) const { return at_ == other.at_; }

    private:
        void read();
        std::string_view text_;
        std::size_t at_ = 0;
        Char current_{};
    };
    explicit Chars(std::string_view text) : text_(text) {}
    iterator begin() const { return {text_, 0}; }
    iterator end() const { return {text_, text_.size()}; }

private:
    std::string_view text_;
};

inline Chars chars(std::string_view text) { return Chars(text); }

// Bytes of the character at `at`: a valid sequence is one character, and so is each stray byte.
std::size_t char_length(std::string_view text, std::size_t at);

std::size_t char_count(std::string_view text);

// Byte offset after the first `chars` characters (the text's size when it has fewer).
std::size_t char_offset(std::string_view text, std::size_t chars);

// The offset of the first byte that starts no valid sequence, or npos for valid text.
std::size_t first_invalid(std::string_view text);

bool is_valid(std::string_view text);

// How a reader of a text in pieces takes a lead byte: as UTF-8 does, or by the length the byte
// alone announces, whatever its range (a lenient decoder, which waits that long for any lead).
enum class Leads : unsigned char { Valid, ByLength };

// The length a lead byte announces on its own: 2 for 0xC0-0xDF, 3 for 0xE0-0xEF, 4 for 0xF0-0xF7;
// 0 for a byte that starts no longer sequence.
std::size_t announced_length(char lead);

// How many bytes at the text's end (0 to 3) begin a sequence that the end cuts short: a text read
// in pieces keeps them for the next piece, so each piece decodes as the whole would. As `Valid`,
// they must be the start of some valid sequence; as `ByLength`, a lead byte followed by fewer
// continuation bytes than it announces.
std::size_t unfinished_tail(std::string_view text, Leads leads = Leads::Valid);

// Each broken sequence becomes one U+FFFD: a lead byte with the continuation bytes that fit it
// up to where it breaks off (a truncated sequence is one), or else a single byte, so a run of
// stray bytes gives one U+FFFD per byte ("\xC0\x80" gives two). Valid text comes back as it was.
std::string lossy(std::string_view text);

inline void Chars::iterator::read() {
    if (at_ >= text_.size()) return;
    char32_t c = 0;
    const std::size_t n = decode(text_, at_, c);
    current_ = n == 0 ? Char{text_.substr(at_, 1), U'\uFFFD', false} : Char{text_.substr(at_, n), c, true};
}

// Appends the code point's encoding (the caller gives a scalar value).
void append(std::string& out, char32_t code_point);

}  // namespace morvellan_server::utf8
