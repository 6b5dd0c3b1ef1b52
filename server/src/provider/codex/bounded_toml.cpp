#include "provider/codex/bounded_toml.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "json/writer.h"
#include "logging/log.h"

namespace morvellan_server::provider::codex {
namespace {

// Measures nesting in one pass: it knows strings, comments, keys and brackets, nothing else.
class DepthScanner {
public:
    DepthScanner(std::string_view text, std::size_t max_depth) : text_(text), max_(max_depth) {}

    bool too_deep() {
        while (i_ < text_.size()) {
            const char c = text_[i_];
            if (c == '\n') {
                ++i_;
                if (open_.empty()) start_key(table_depth_);
            } else if (c == '#') {
                skip_to_line_end();
            } else if (c == '"' || c == '\'') {
                skip_string();
                key_started_ = true;  // read only while a key is
            } else if (c == '}') {
                ++i_;
                close(Kind::Inline);
            } else if (c == ' ' || c == '\t' || c == '\r') {
                ++i_;
            } else if (at_ == At::Key ? key_char(c) : value_char(c)) {
                return true;
            }
        }
        return false;
    }

private:
    enum class At : std::uint8_t { Key, Value };
    enum class Kind : std::uint8_t { Array, Inline };
    // An open array or inline table, and the depth of the value it is.
    struct Open {
        Kind kind;
        std::size_t depth;
    };

    char peek(std::size_t ahead) const { return i_ + ahead < text_.size() ? text_[i_ + ahead] : '\0'; }

    void skip_to_line_end() {
        while (i_ < text_.size() && text_[i_] != '\n') ++i_;
    }

    // Past the string that starts at the quote under i_. A one-line string that meets a line feed
    // ends there: the parser refuses it, and the line feed still ends the statement here.
    void skip_string() {
        const char quote = text_[i_];
        const bool basic = quote == '"';
        if (peek(1) == quote && peek(2) == quote) {
            i_ += 3;
            while (i_ < text_.size()) {
                if (basic && text_[i_] == '\\') {
                    i_ += 2;
                } else if (text_[i_] == quote && peek(1) == quote && peek(2) == quote) {
                    i_ += 3;
                    // Up to two quotes of the content may stand against the closing three.
                    for (int extra = 0; extra < 2 && i_ < text_.size() && text_[i_] == quote; ++extra) ++i_;
                    return;
                } else {
                    ++i_;
                }
            }
            return;
        }
        ++i_;
        while (i_ < text_.size() && text_[i_] != '\n') {
            if (basic && text_[i_] == '\\' && peek(1) != '\n') {
                i_ += 2;
            } else if (text_[i_++] == quote) {
                return;
            }
        }
    }

    // A table header under i_: its depth becomes the one the following keys count from.
    bool header() {
        ++i_;
        std::size_t depth = 1;
        if (peek(0) == '[') {
            ++i_;
            ++depth;  // the array of tables
        }
        while (i_ < text_.size() && text_[i_] != ']' && text_[i_] != '\n') {
            if (text_[i_] == '"' || text_[i_] == '\'') {
                skip_string();
                continue;
            }
            if (text_[i_] == '.' && ++depth > max_) return true;
            ++i_;
        }
        while (peek(0) == ']') ++i_;
        table_depth_ = depth;
        start_key(depth);
        return depth > max_;
    }

    void start_key(std::size_t base) {
        base_ = base;
        parts_ = 1;
        key_started_ = false;
        at_ = At::Key;
    }

    // The depth a value inside the innermost open array stands at, or the given one outside.
    std::size_t item_depth(std::size_t outside) const {
        return !open_.empty() && open_.back().kind == Kind::Array ? open_.back().depth + 1 : outside;
    }

    // After a closing bracket: what follows belongs to the value holding it.
    void close(Kind kind) {
        if (open_.empty() || open_.back().kind != kind) return;
        open_.pop_back();
        value_depth_ = item_depth(value_depth_);
        at_ = At::Value;
    }

    // The characters the loop leaves to a key: dots, "=", and a header's opening bracket.
    bool key_char(char c) {
        switch (c) {
            case '.': ++i_; return base_ + ++parts_ > max_;
            case '=':
                ++i_;
                value_depth_ = base_ + parts_;
                at_ = At::Value;
                return value_depth_ > max_;
            case '[':
                if (!key_started_ && open_.empty()) return header();
                break;
            default: break;
        }
        ++i_;
        key_started_ = true;
        return false;
    }

    // The characters the loop leaves to a value: brackets and commas; the rest is skipped.
    bool value_char(char c) {
        ++i_;
        switch (c) {
            case '[': open_.push_back({Kind::Array, value_depth_}); return ++value_depth_ > max_;
            case '{':
                open_.push_back({Kind::Inline, value_depth_});
                start_key(value_depth_);
                return false;
            case ']': close(Kind::Array); return false;
            case ',':
                if (!open_.empty() && open_.back().kind == Kind::Inline) {
                    start_key(open_.back().depth);
                } else {
                    value_depth_ = item_depth(value_depth_);
                }
                return false;
            default: return false;
        }
    }

    std::string_view text_;
    std::size_t max_;
    std::size_t i_ = 0;
    At at_ = At::Key;
    std::size_t table_depth_ = 0;  // of the last table header; 0 for the root table
    std::size_t base_ = 0;         // the depth the key being read counts from
    std::size_t parts_ = 1;        // the parts of that key so far
    bool key_started_ = false;
    std::size_t value_depth_ = 0;
    std::vector<Open> open_;  // never deeper than max_: the scan stops first
};

}  // namespace

bool toml_nests_deeper_than(std::string_view text, std::size_t max_depth) {
    return DepthScanner(text, max_depth).too_deep();
}

Result<toml::table> parse_toml(std::string_view text) {
    if (toml_nests_deeper_than(text, kTomlMaxDepth)) {
        return fail("its keys or values nest deeper than " + std::to_string(kTomlMaxDepth) + " levels");
    }
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& error) {
        return fail("it is not valid TOML (line " + std::to_string(error.source().begin.line) + ")");
    }
}

std::optional<toml::table> parse_toml_or_warn(const std::filesystem::path& file, std::string_view text,
                                              std::string_view log_target) {
    Result<toml::table> document = parse_toml(text);
    if (document) return std::move(*document);
    std::string warning = "left the TOML file ";
    json::append_quoted(warning, file.string());
    warning += " unread: ";
    warning += document.error();
    logging::warn(log_target, warning);
    return std::nullopt;
}

}  // namespace morvellan_server::provider::codex
