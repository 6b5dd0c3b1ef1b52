#include "json/reader.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "json/text.h"
#include "utf8/utf8.h"

namespace morvellan_server::json {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A word with the high bit set in each byte that ends a plain run of string text: a quote, a
// backslash, a control character or a byte of a multi-byte sequence. Borrows can also mark a byte
// above a marked one, never below, so the lowest mark is exact.
std::uint64_t plain_run_stops(std::uint64_t word) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    const std::uint64_t quote = word ^ (kOnes * '"');
    const std::uint64_t backslash = word ^ (kOnes * '\\');
    const std::uint64_t found =
        ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | ((word - kOnes * 0x20) & ~word) | word;
    return found & kHigh;
}

// Where the plain run of string text from `at` ends: at its first quote, backslash, control
// character or byte of a multi-byte sequence, or at the end of the text. Sixteen bytes at a time
// where the processor has the vector instructions, then eight, then byte by byte.
std::size_t plain_run_end(std::string_view text, std::size_t at) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
    while (text.size() - at >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i_u*>(text.data() + at));
        // Compared as signed bytes, those of a multi-byte sequence are below the space too.
        const __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                                           _mm_cmplt_epi8(bytes, space));
        const auto marks = static_cast<unsigned>(_mm_movemask_epi8(stops));
        if (marks != 0) return at + static_cast<std::size_t>(std::countr_zero(marks));
        at += 16;
    }
#endif
    while (text.size() - at >= 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + at, 8);
        const std::uint64_t stops = plain_run_stops(word);
        if (stops == 0) {
            at += 8;
            continue;
        }
        if constexpr (std::endian::native == std::endian::little) {
            return at + static_cast<std::size_t>(std::countr_zero(stops)) / 8;
        }
        break;
    }
    while (at < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++at;
    }
    return at;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

void Reader::skip_ws() {
    while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

char Reader::peek() {
    // Compact text has no white space between tokens: the common case takes no loop.
    if (pos_ < text_.size() && !is_ws(text_[pos_])) return text_[pos_];
    skip_ws();
    return pos_ < text_.size() ? text_[pos_] : 0;
}

void Reader::set_error(std::string_view message, std::size_t at) {
    if (failed_) return;
    failed_ = true;
    std::size_t line = 1, column = 0;
    const std::size_t end = std::min(at, text_.size());
    for (std::size_t i = 0; i < end; ++i) {
        if (text_[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    error_.assign(message);
    error_ += " at line ";
    error_ += std::to_string(line);
    error_ += " column ";
    error_ += std::to_string(column);
}

bool Reader::fail(std::string_view message) {
    set_error(message, pos_);
    return false;
}

bool Reader::fail_peeked(std::string_view message) {
    set_error(message, pos_ + 1);
    return false;
}

bool Reader::expect_literal(std::string_view rest) {
    for (char c : rest) {
        if (pos_ >= text_.size()) return fail("EOF while parsing a value");
        if (text_[pos_] != c) return fail_peeked("expected ident");
        ++pos_;
    }
    return true;
}

bool Reader::read_null() {
    if (peek() != 'n') return invalid_type("unit");
    ++pos_;
    return expect_literal("ull");
}

bool Reader::read_bool(bool& out) {
    const char c = peek();
    if (c == 't') {
        ++pos_;
        out = true;
        return expect_literal("rue");
    }
    if (c == 'f') {
        ++pos_;
        out = false;
        return expect_literal("alse");
    }
    return invalid_type("a boolean");
}

// Scans a string starting at its opening quote. With `out`, gives its decoded text.
bool Reader::scan_string(std::string_view* out) {
    const std::size_t start = pos_ + 1;
    pos_ = plain_run_end(text_, start);
    // Most strings are plain ASCII up to their closing quote: done in one run.
    if (pos_ < text_.size() && text_[pos_] == '"') {
        if (out) *out = text_.substr(start, pos_ - start);
        ++pos_;
        return true;
    }
    bool copied = false;      // the decoded text is being built in the scratch buffer
    std::size_t run = start;  // start of the bytes not yet copied into it
    while (true) {
        pos_ = plain_run_end(text_, pos_);
        if (pos_ >= text_.size()) return fail("EOF while parsing a string");
        const unsigned char c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"') {
            if (out) {
                if (copied) {
                    scratch_.append(text_.data() + run, pos_ - run);
                    *out = scratch_;
                } else {
                    *out = text_.substr(start, pos_ - start);
                }
            }
            ++pos_;
            return true;
        }
        if (c < 0x20) return fail_peeked("control character (\\u0000-\\u001F) found while parsing a string");
        if (c >= 0x80) {
            const std::size_t n = utf8::sequence_length(text_, pos_);
            if (n == 0) return fail_peeked("invalid unicode code point");
            pos_ += n;
            continue;
        }
        // A backslash.
        if (out) {
            if (!copied) {
                scratch_.clear();
                copied = true;
            }
            scratch_.append(text_.data() + run, pos_ - run);
        }
        ++pos_;
        if (pos_ >= text_.size()) return fail("EOF while parsing a string");
        const char e = text_[pos_++];
        char plain = 0;
        switch (e) {
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/': plain = '/'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u': break;
            default: return fail("invalid escape");
        }
        if (e != 'u') {
            if (out) scratch_.push_back(plain);
            run = pos_;
            continue;
        }
        auto read_hex4 = [&](std::uint32_t& v) -> bool {
            v = 0;
            for (int k = 0; k < 4; ++k) {
                if (pos_ >= text_.size()) return fail("EOF while parsing a string");
                const int h = hex_value(text_[pos_]);
                if (h < 0) return fail_peeked("invalid escape");
                v = v * 16 + static_cast<std::uint32_t>(h);
                ++pos_;
            }
            return true;
        };
        std::uint32_t cp;
        if (!read_hex4(cp)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 >= text_.size()) {
                if (pos_ >= text_.size()) return fail("EOF while parsing a string");
                return fail("lone leading surrogate in hex escape");
            }
            if (text_[pos_] != '\\' || text_[pos_ + 1] != 'u') return fail("lone leading surrogate in hex escape");
            pos_ += 2;
            std::uint32_t low;
            if (!read_hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return fail("invalid unicode code point");
        }
        if (out) utf8::append(scratch_, cp);
        run = pos_;
    }
}

bool Reader::read_string(std::string_view& out) {
    if (peek() != '"') return invalid_type("a string");
    return scan_string(&out);
}

bool Reader::read_string(std::string& out) {
    std::string_view view;
    if (!read_string(view)) return false;
    // The view points into the text or the scratch buffer, never into `out`: a plain copy.
    out.clear();
    out.append(view);
    return true;
}

bool Reader::scan_number(Number* out) {
    const std::size_t start = pos_;
    const bool negative = text_[pos_] == '-';
    if (negative) ++pos_;
    if (pos_ >= text_.size()) return fail("EOF while parsing a value");
    auto digit = [&](std::size_t at) { return at < text_.size() && text_[at] >= '0' && text_[at] <= '9'; };
    if (!digit(pos_)) return fail_peeked("invalid number");
    std::uint64_t significand = 0;
    bool overflow = false;
    if (text_[pos_] == '0') {
        ++pos_;
        if (digit(pos_)) return fail_peeked("invalid number");
    } else {
        while (digit(pos_)) {
            const std::uint64_t d = static_cast<std::uint64_t>(text_[pos_] - '0');
            if (significand > (UINT64_MAX - d) / 10) overflow = true;
            significand = significand * 10 + d;
            ++pos_;
        }
    }
    bool is_float = overflow;
    if (pos_ < text_.size() && text_[pos_] == '.') {
        ++pos_;
        if (!digit(pos_)) {
            if (pos_ >= text_.size()) return fail("EOF while parsing a value");
            return fail_peeked("invalid number");
        }
        while (digit(pos_)) ++pos_;
        is_float = true;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        ++pos_;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (!digit(pos_)) {
            if (pos_ >= text_.size()) return fail("EOF while parsing a value");
            return fail_peeked("invalid number");
        }
        while (digit(pos_)) ++pos_;
        is_float = true;
    }
    if (!out) return true;
    if (!is_float) {
        if (!negative) {
            out->kind = Number::Kind::Unsigned;
            out->u = significand;
            return true;
        }
        if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
            out->kind = Number::Kind::Signed;
            out->i = significand == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(significand);
            return true;
        }
        // "-0" and integers below the signed range are floats.
    }
    out->kind = Number::Kind::Float;
    double value = 0;
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    const auto [ptr, ec] = std::from_chars(first, last, value);
    (void)ptr;
    if (ec == std::errc::result_out_of_range) {
        // Too small rounds to zero; too large is refused. Decide by the decimal exponent.
        std::string_view t(first, static_cast<std::size_t>(last - first));
        long long exponent = 0;
        const std::size_t e = t.find_first_of("eE");
        if (e != std::string_view::npos) {
            std::string_view digits = t.substr(e + 1);
            const bool neg = !digits.empty() && digits[0] == '-';
            if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
            for (char c : digits) exponent = std::min<long long>(exponent * 10 + (c - '0'), 100000);
            if (neg) exponent = -exponent;
        }
        std::string_view mantissa = t.substr(0, e);
        if (!mantissa.empty() && mantissa[0] == '-') mantissa.remove_prefix(1);
        const std::size_t dot = mantissa.find('.');
        const std::string_view int_part = mantissa.substr(0, dot);
        const long long magnitude = (int_part != "0") ? static_cast<long long>(int_part.size()) + exponent : exponent;
        if (magnitude > 0) return fail("number out of range");
        value = negative ? -0.0 : 0.0;
    } else if (ec != std::errc()) {
        return fail("invalid number");
    }
    out->f = value;
    return true;
}

bool Reader::read_number(Number& out, std::string_view expected) {
    const char c = peek();
    if (c != '-' && !(c >= '0' && c <= '9')) return invalid_type(expected);
    return scan_number(&out);
}

bool Reader::enter() {
    if (--depth_ <= 0) {
        ++depth_;
        return fail("recursion limit exceeded");
    }
    const int level = kDepthBudget - depth_;
    first_[level / 64] |= std::uint64_t{1} << (level % 64);
    return true;
}

bool Reader::begin_object() {
    if (peek() != '{') return invalid_type("a map");
    ++pos_;
    return enter();
}

bool Reader::begin_array() {
    if (peek() != '[') return invalid_type("a sequence");
    ++pos_;
    return enter();
}

bool Reader::next_key(std::string_view& key) {
    const int level = kDepthBudget - depth_;
    std::uint64_t& bits = first_[level / 64];
    const std::uint64_t bit = std::uint64_t{1} << (level % 64);
    const bool first = (bits & bit) != 0;
    char c = peek();
    if (c == '}') {
        ++pos_;
        ++depth_;
        return false;
    }
    if (first) {
        bits &= ~bit;
    } else if (c == ',') {
        ++pos_;
        c = peek();
        if (c == '}') return fail_peeked("trailing comma");
    } else if (c == 0) {
        return fail("EOF while parsing an object");
    } else {
        return fail_peeked("expected `,` or `}`");
    }
    if (c == '"') return scan_string(&key);
    // Right after the brace the text ended inside the object; after a comma, where a key was due.
    if (c == 0) return fail(first ? "EOF while parsing an object" : "EOF while parsing a value");
    return fail_peeked("key must be a string");
}

bool Reader::read_colon() {
    const char c = peek();
    if (c == ':') {
        ++pos_;
        return true;
    }
    if (c == 0) return fail("EOF while parsing an object");
    return fail_peeked("expected `:`");
}

bool Reader::next_element() {
    const int level = kDepthBudget - depth_;
    std::uint64_t& bits = first_[level / 64];
    const std::uint64_t bit = std::uint64_t{1} << (level % 64);
    const bool first = (bits & bit) != 0;
    char c = peek();
    if (c == ']') {
        ++pos_;
        ++depth_;
        return false;
    }
    if (first) {
        bits &= ~bit;
        if (c == 0) return fail("EOF while parsing a list");
        return true;
    }
    if (c == ',') {
        ++pos_;
        c = peek();
        if (c == ']') return fail_peeked("trailing comma");
        if (c == 0) return fail("EOF while parsing a value");
        return true;
    }
    if (c == 0) return fail("EOF while parsing a list");
    return fail_peeked("expected `,` or `]`");
}

bool Reader::skip_value() {
    // A stack of open containers: 1 for an object, 0 for an array. No recursion, no depth limit.
    std::string stack;
    bool expect_value = true;  // the next token is a value (else: a comma or a closing bracket)
    while (true) {
        if (expect_value) {
            const char c = peek();
            switch (c) {
                case 0: return fail("EOF while parsing a value");
                case '"':
                    if (!scan_string(nullptr)) return false;
                    break;
                case 'n':
                    ++pos_;
                    if (!expect_literal("ull")) return false;
                    break;
                case 't':
                    ++pos_;
                    if (!expect_literal("rue")) return false;
                    break;
                case 'f':
                    ++pos_;
                    if (!expect_literal("alse")) return false;
                    break;
                case '[':
                    ++pos_;
                    if (peek() == ']') {
                        ++pos_;
                        break;
                    }
                    if (peek() == 0) return fail("EOF while parsing a list");
                    stack.push_back('\0');
                    continue;
                case '{': {
                    ++pos_;
                    const char k = peek();
                    if (k == '}') {
                        ++pos_;
                        break;
                    }
                    if (k == 0) return fail("EOF while parsing an object");
                    if (k != '"') return fail_peeked("key must be a string");
                    if (!scan_string(nullptr) || !read_colon()) return false;
                    stack.push_back('\1');
                    continue;
                }
                default:
                    if (c == '-' || (c >= '0' && c <= '9')) {
                        if (!scan_number(nullptr)) return false;
                        break;
                    }
                    return fail_peeked("expected value");
            }
            expect_value = false;
        }
        if (stack.empty()) return true;
        const bool in_object = stack.back() == '\1';
        const char c = peek();
        if (c == ',') {
            ++pos_;
            const char n = peek();
            if (in_object) {
                if (n == '}') return fail_peeked("trailing comma");
                if (n == 0) return fail("EOF while parsing a value");
                if (n != '"') return fail_peeked("key must be a string");
                if (!scan_string(nullptr) || !read_colon()) return false;
            } else if (n == ']') {
                return fail_peeked("trailing comma");
            }
            expect_value = true;
        } else if (c == (in_object ? '}' : ']')) {
            ++pos_;
            stack.pop_back();
        } else if (c == 0) {
            return fail(in_object ? "EOF while parsing an object" : "EOF while parsing a list");
        } else {
            return fail_peeked(in_object ? "expected `,` or `}`" : "expected `,` or `]`");
        }
    }
}

bool Reader::finish() {
    if (failed_) return false;
    if (peek() != 0 || pos_ < text_.size()) return fail_peeked("trailing characters");
    return true;
}

bool Reader::invalid_type(std::string_view expected) {
    if (failed_) return false;
    const char c = peek();
    std::string found;
    switch (c) {
        case 0: return fail("EOF while parsing a value");
        case 'n':
            ++pos_;
            if (!expect_literal("ull")) return false;
            found = "null";
            break;
        case 't':
            ++pos_;
            if (!expect_literal("rue")) return false;
            found = "boolean `true`";
            break;
        case 'f':
            ++pos_;
            if (!expect_literal("alse")) return false;
            found = "boolean `false`";
            break;
        case '"': {
            std::string_view s;
            if (!scan_string(&s)) return false;
            found = describe_string(s);
            break;
        }
        case '[': return fail_peeked(std::string("invalid type: sequence, expected ") + std::string(expected));
        case '{': return fail_peeked(std::string("invalid type: map, expected ") + std::string(expected));
        default:
            if (c == '-' || (c >= '0' && c <= '9')) {
                Number n;
                if (!scan_number(&n)) return false;
                if (n.kind == Number::Kind::Unsigned)
                    found = "integer `" + std::to_string(n.u) + "`";
                else if (n.kind == Number::Kind::Signed)
                    found = "integer `" + std::to_string(n.i) + "`";
                else
                    found = describe_float(n.f);
                break;
            }
            return fail_peeked("expected value");
    }
    std::string message = "invalid type: ";
    message += found;
    message += ", expected ";
    message += expected;
    return fail(message);
}

}  // namespace morvellan_server::json
