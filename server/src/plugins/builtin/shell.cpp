#include "plugins/builtin/shell.h"

#include <algorithm>
#include <array>
#include <utility>

#include "utf8/utf8.h"

namespace morvellan_server::plugins::builtin::shell {
namespace {

std::u32string decode_text(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (const utf8::Char ch : utf8::chars(text)) out.push_back(ch.code_point);
    return out;
}

bool ends_word(char32_t c) {
    switch (c) {
        case U' ':
        case U'\t':
        case U'\n':
        case U'&':
        case U'(':
        case U')':
        case U';':
        case U'<':
        case U'>':
        case U'|': return true;
        default: return false;
    }
}

bool blank(char32_t c) { return c == U' ' || c == U'\t'; }

struct PendingHeredoc {
    std::u32string delimiter;
    std::size_t token = 0;
    bool strip_tabs = false;
};

class Reader {
public:
    explicit Reader(std::u32string_view text) : s_(text) {}

    std::vector<ShellToken> run() {
        while (at_ < s_.size()) step();
        return std::move(tokens_);
    }

private:
    static constexpr std::array<std::pair<std::u32string_view, std::string_view>, 9> kOperators = {{
        {U"&&", "&&"},
        {U"||", "||"},
        {U";;", ";"},
        {U"|&", "|"},
        {U";", ";"},
        {U"&", "&"},
        {U"|", "|"},
        {U"(", "("},
        {U")", ")"},
    }};

    bool has(std::size_t count) const { return s_.size() - at_ >= count; }
    bool at_char(std::size_t offset, char32_t c) const { return at_ + offset < s_.size() && s_[at_ + offset] == c; }

    void step() {
        const char32_t c = s_[at_];
        if (blank(c)) {
            ++at_;
        } else if (c == U'\n') {
            ++at_;
            tokens_.emplace_back(ShellOperator{";"});
            read_bodies();
        } else if (c == U'#') {
            while (at_ < s_.size() && s_[at_] != U'\n') ++at_;
        } else if (c == U'&' && at_char(1, U'>')) {
            read_redirection();
        } else if (c == U'&' || c == U'(' || c == U')' || c == U';' || c == U'|') {
            for (const auto& [pattern, op] : kOperators) {
                if (s_.substr(at_).starts_with(pattern)) {
                    tokens_.emplace_back(ShellOperator{std::string(op)});
                    at_ += pattern.size();
                    break;
                }
            }
        } else if (c == U'<' || c == U'>') {
            read_redirection();
        } else if (c == U'\\' && at_char(1, U'\n')) {
            at_ += 2;
        } else {
            const std::size_t start = at_;
            ShellWord word = scan_token();
            const bool digits = std::all_of(s_.begin() + static_cast<std::ptrdiff_t>(start),
                                            s_.begin() + static_cast<std::ptrdiff_t>(at_),
                                            [](char32_t d) { return d >= U'0' && d <= U'9'; });
            if (digits && (at_char(0, U'<') || at_char(0, U'>'))) {
                read_redirection();
            } else {
                tokens_.emplace_back(std::move(word));
            }
        }
    }

    // The word at the position, up to an unquoted blank, line break, operator character or the end.
    ShellWord scan_token() {
        ShellWord word;
        while (at_ < s_.size() && !ends_word(s_[at_])) {
            const char32_t c = s_[at_];
            if (c == U'\'') {
                word.quoted = true;
                ++at_;
                while (at_ < s_.size() && s_[at_] != U'\'') utf8::append(word.text, s_[at_++]);
                if (at_ < s_.size()) ++at_;
            } else if (c == U'"') {
                word.quoted = true;
                ++at_;
                double_quoted(word);
                if (at_ < s_.size()) ++at_;
            } else if (c == U'$') {
                dollar(word, true);
            } else if (c == U'\\') {
                if (at_char(1, U'\n')) {
                    at_ += 2;
                } else if (has(2)) {
                    utf8::append(word.text, s_[at_ + 1]);
                    at_ += 2;
                } else {
                    ++at_;
                }
            } else {
                ordinary(word);
            }
        }
        return word;
    }

    // A backquote substitution, or the character as it is.
    void ordinary(ShellWord& word) {
        if (s_[at_] == U'`') {
            backquote(word);
        } else {
            utf8::append(word.text, s_[at_++]);
        }
    }

    // After the opening quote, up to the closing one (left at the position) or the end.
    void double_quoted(ShellWord& word) {
        while (at_ < s_.size() && s_[at_] != U'"') {
            const char32_t c = s_[at_];
            if (c == U'$') {
                dollar(word, false);
            } else if (c == U'\\') {
                if (at_char(1, U'"') || at_char(1, U'$') || at_char(1, U'\\') || at_char(1, U'`')) {
                    utf8::append(word.text, s_[at_ + 1]);
                    at_ += 2;
                } else if (at_char(1, U'\n')) {
                    at_ += 2;
                } else {
                    word.text += '\\';
                    ++at_;
                }
            } else {
                ordinary(word);
            }
        }
    }

    // A "$" at the position; braced expansions only outside double quotes.
    void dollar(ShellWord& word, bool braces) {
        if (has(3) && s_[at_ + 1] == U'(' && s_[at_ + 2] == U'(') {
            arithmetic(word);
        } else if (at_char(1, U'(')) {
            at_ += 2;
            command_substitution(word);
        } else if (braces && at_char(1, U'{')) {
            const std::size_t close = s_.find(U'}', at_);
            const std::size_t end = close == std::u32string_view::npos ? s_.size() : close + 1;
            append_range(word.text, at_, end);
            at_ = end;
        } else {
            word.text += '$';
            ++at_;
        }
    }

    void arithmetic(ShellWord& word) {
        const std::size_t start = at_;
        std::size_t count = 0;
        ++at_;
        while (at_ < s_.size()) {
            const char32_t c = s_[at_++];
            if (c == U'(') {
                ++count;
            } else if (c == U')') {
                if (count == 1) break;
                if (count > 0) --count;
            }
        }
        append_range(word.text, start, at_);
    }

    // After "$(": up to the matching ")" (consumed) or the end.
    void command_substitution(ShellWord& word) {
        const std::size_t start = at_;
        std::size_t end = s_.size();
        std::size_t depth = 1;
        while (at_ < s_.size()) {
            const char32_t c = s_[at_];
            if (c == U'(') {
                ++depth;
                ++at_;
            } else if (c == U')') {
                if (--depth == 0) {
                    end = at_++;
                    break;
                }
                ++at_;
            } else if (c == U'\'') {
                const std::size_t close = s_.find(U'\'', at_ + 1);
                at_ = close == std::u32string_view::npos ? s_.size() : close + 1;
            } else if (c == U'"') {
                ++at_;
                while (at_ < s_.size() && s_[at_] != U'"') at_ += (s_[at_] == U'\\' && has(2)) ? 2 : 1;
                if (at_ < s_.size()) ++at_;
            } else if (c == U'\\') {
                at_ += has(2) ? 2 : 1;
            } else {
                ++at_;
            }
        }
        std::string inner;
        append_range(inner, start, std::min(end, s_.size()));
        word.text += "$(";
        word.text += inner;
        word.text += ')';
        word.substitutions.push_back(std::move(inner));
    }

    // At a backquote: up to the next backquote not after a backslash, or the end.
    void backquote(ShellWord& word) {
        ++at_;
        std::string inner;
        while (at_ < s_.size() && s_[at_] != U'`') {
            if (s_[at_] == U'\\' && at_char(1, U'`')) {
                inner += '`';
                at_ += 2;
            } else {
                utf8::append(inner, s_[at_++]);
            }
        }
        if (at_ < s_.size()) ++at_;
        word.text += '`';
        word.text += inner;
        word.text += '`';
        word.substitutions.push_back(std::move(inner));
    }

    void skip_blanks() {
        while (at_ < s_.size() && blank(s_[at_])) ++at_;
    }

    void read_redirection() {
        if (has(3) && s_.substr(at_, 3) == U"<<<") {
            at_ += 3;
            skip_blanks();
            scan_token();
            tokens_.emplace_back(ShellRedirect{});
        } else if (has(2) && s_.substr(at_, 2) == U"<<") {
            at_ += 2;
            PendingHeredoc pending;
            if (at_char(0, U'-')) {
                pending.strip_tabs = true;
                ++at_;
            }
            skip_blanks();
            pending.delimiter = decode_text(scan_token().text);
            pending.token = tokens_.size();
            pending_.push_back(std::move(pending));
            tokens_.emplace_back(ShellRedirect{std::string()});
        } else {
            while (at_ < s_.size() && (s_[at_] == U'&' || s_[at_] == U'<' || s_[at_] == U'>' || s_[at_] == U'|')) ++at_;
            skip_blanks();
            if (at_char(0, U'-')) {
                ++at_;
            } else {
                scan_token();
            }
            tokens_.emplace_back(ShellRedirect{});
        }
    }

    void read_bodies() {
        for (const PendingHeredoc& pending : pending_) {
            std::string body;
            while (at_ < s_.size()) {
                std::size_t end = s_.find(U'\n', at_);
                if (end == std::u32string_view::npos) end = s_.size();
                std::u32string_view line = s_.substr(at_, end - at_);
                at_ = std::min(end + 1, s_.size());
                std::u32string_view compared = line;
                if (pending.strip_tabs) {
                    while (!compared.empty() && compared.front() == U'\t') compared.remove_prefix(1);
                }
                if (compared == pending.delimiter) break;
                for (const char32_t c : line) utf8::append(body, c);
                body += '\n';
            }
            std::get<ShellRedirect>(tokens_[pending.token]).body = std::move(body);
        }
        pending_.clear();
    }

    void append_range(std::string& out, std::size_t from, std::size_t to) const {
        for (std::size_t i = from; i < to; ++i) utf8::append(out, s_[i]);
    }

    std::u32string_view s_;
    std::size_t at_ = 0;
    std::vector<ShellToken> tokens_;
    std::vector<PendingHeredoc> pending_;
};

bool reserved_at_start(const ShellWord& word) {
    static constexpr std::array<std::string_view, 17> kReserved = {
        "!",    "{",    "}",    "if",   "fi",    "do",    "for",    "then",     "else",
        "elif", "done", "case", "esac", "while", "until", "select", "function",
    };
    return !word.quoted && std::find(kReserved.begin(), kReserved.end(), word.text) != kReserved.end();
}

}  // namespace

std::vector<ShellToken> tokenize(std::string_view text) {
    const std::u32string chars = decode_text(text);
    return Reader(chars).run();
}

std::vector<SimpleCommand> split_commands(std::span<const ShellToken> tokens) {
    std::vector<SimpleCommand> commands;
    SimpleCommand current;
    const auto close = [&] {
        if (current.words.empty() && current.bodies.empty()) return;
        commands.push_back(std::move(current));
        current = SimpleCommand{};
    };
    for (const ShellToken& token : tokens) {
        if (const auto* word = std::get_if<ShellWord>(&token)) {
            if (current.words.empty() && reserved_at_start(*word)) continue;
            current.words.push_back(word);
        } else if (const auto* redirect = std::get_if<ShellRedirect>(&token)) {
            if (redirect->body) current.bodies.push_back(&*redirect->body);
        } else {
            close();
        }
    }
    close();
    return commands;
}

}  // namespace morvellan_server::plugins::builtin::shell
