// Text split into lines, as views into it: a line feed ends its line and is not part of it, and
// text after the last line feed is one more line when not empty ("" has no line, "\n" one empty
// line, "a\n\nb" three).
#pragma once

#include <cstddef>
#include <cstring>
#include <iterator>
#include <string_view>

namespace morvellan_server::system {

// What becomes of a carriage return at a line's end.
enum class CarriageReturn {
    Kept,        // it stays in its line
    BeforeFeed,  // one right before a line feed goes with it; one that ends the text stays
    Dropped,     // one that ends a line goes, whether a line feed follows or the text ends
};

class LineIterator;

// The lines of a text, one at a time through `next` or by a range-for. A copy reads on from where
// the original stands without moving it, so a caller may look ahead.
class Lines {
public:
    explicit Lines(std::string_view text, CarriageReturn carriage_return = CarriageReturn::Kept)
        : rest_(text), carriage_return_(carriage_return) {}

    // The next line into `line`; false once the text is over. Inline: the per-line readers of
    // agent output call it.
    bool next(std::string_view& line) {
        if (rest_.empty()) return false;
        const void* feed = std::memchr(rest_.data(), '\n', rest_.size());
        if (feed == nullptr) {
            line = rest_;
            rest_ = {};
            if (carriage_return_ == CarriageReturn::Dropped && line.ends_with('\r')) line.remove_suffix(1);
            return true;
        }
        const auto length = static_cast<std::size_t>(static_cast<const char*>(feed) - rest_.data());
        line = rest_.substr(0, length);
        rest_.remove_prefix(length + 1);
        if (carriage_return_ != CarriageReturn::Kept && line.ends_with('\r')) line.remove_suffix(1);
        return true;
    }
    // The text after the lines read so far.
    std::string_view rest() const { return rest_; }

    LineIterator begin() const;
    std::default_sentinel_t end() const { return {}; }

private:
    std::string_view rest_;
    CarriageReturn carriage_return_;
};

class LineIterator {
public:
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;

    LineIterator() = default;
    explicit LineIterator(Lines lines) : lines_(lines) { over_ = !lines_.next(line_); }

    std::string_view operator*() const { return line_; }
    LineIterator& operator++() {
        over_ = !lines_.next(line_);
        return *this;
    }
    void operator++(int) { ++*this; }
    friend bool operator==(const LineIterator& at, std::default_sentinel_t) { return at.over_; }

private:
    Lines lines_{std::string_view()};
    std::string_view line_;
    bool over_ = true;
};

inline LineIterator Lines::begin() const { return LineIterator(*this); }

// The first line of a text (the whole text when it holds no line feed).
std::string_view first_line(std::string_view text, CarriageReturn carriage_return = CarriageReturn::Kept);

}  // namespace morvellan_server::system
