#include "system/fs/ignore.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <optional>

#include "system/lines.h"

namespace morvellan_server::system::fs {
namespace {

using Bits = std::array<std::uint64_t, 4>;

void set_bit(Bits& bits, unsigned byte) { bits[byte >> 6] |= std::uint64_t{1} << (byte & 63); }
bool has_bit(const Bits& bits, unsigned byte) { return (bits[byte >> 6] >> (byte & 63)) & 1; }

// The bytes of a POSIX class name such as "alpha"; false for a name git does not know.
bool add_named_class(Bits& bits, std::string_view name) {
    static constexpr std::pair<std::string_view, int (*)(int)> kNames[] = {
        {"alnum", [](int c) { return std::isalnum(c); }},
        {"alpha", [](int c) { return std::isalpha(c); }},
        {"blank", [](int c) { return int(c == ' ' || c == '\t'); }},
        {"cntrl", [](int c) { return std::iscntrl(c); }},
        {"digit", [](int c) { return std::isdigit(c); }},
        {"graph", [](int c) { return std::isgraph(c); }},
        {"lower", [](int c) { return std::islower(c); }},
        {"print", [](int c) { return std::isprint(c); }},
        {"punct", [](int c) { return std::ispunct(c); }},
        {"space", [](int c) { return std::isspace(c); }},
        {"upper", [](int c) { return std::isupper(c); }},
        {"xdigit", [](int c) { return std::isxdigit(c); }},
    };
    for (const auto& [known, test] : kNames) {
        if (known != name) continue;
        // Only ASCII counts, whatever the locale says about the other bytes.
        for (int c = 0; c < 128; ++c) {
            if (test(c)) set_bit(bits, static_cast<unsigned>(c));
        }
        return true;
    }
    return false;
}

// Git's trimming of a line's trailing blanks: a blank escaped by a backslash stays.
std::string_view trim_trailing_blanks(std::string_view line) {
    std::optional<std::size_t> blank_from;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == ' ') {
            if (!blank_from) blank_from = i;
        } else if (line[i] == '\\') {
            ++i;
            blank_from.reset();
        } else {
            blank_from.reset();
        }
    }
    return blank_from ? line.substr(0, *blank_from) : line;
}

// The map of the texts of one length, made when there is none yet.
template <class Map>
Map& of_length(std::vector<std::pair<std::size_t, Map>>& by_length, std::size_t length) {
    for (auto& [known, map] : by_length)
        if (known == length) return map;
    return by_length.emplace_back(length, Map{}).second;
}

}  // namespace

IgnoreRules IgnoreRules::parse(std::string_view text) {
    IgnoreRules rules;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    for (std::string_view line : Lines(text, CarriageReturn::Dropped)) {
        if (line.empty() || line.front() == '#') continue;
        line = trim_trailing_blanks(line);
        if (line.empty()) continue;

        Rule rule;
        if (line.front() == '!') {
            rule.negated = true;
            line.remove_prefix(1);
        }
        if (line.ends_with('/')) {
            rule.folders_only = true;
            line.remove_suffix(1);
        }
        rule.name_only = line.find('/') == std::string_view::npos;
        if (line.starts_with('/')) line.remove_prefix(1);
        if (line.empty()) rule.shape = Rule::Never;

        for (std::size_t i = 0; i < line.size() && rule.shape != Rule::Never;) {
            const char c = line[i];
            if (c == '\\') {
                if (i + 1 == line.size()) {
                    rule.shape = Rule::Never;
                    break;
                }
                rule.tokens.push_back({Token::Byte, static_cast<std::uint8_t>(line[i + 1])});
                i += 2;
            } else if (c == '?') {
                rule.tokens.push_back({Token::AnyByte});
                ++i;
            } else if (c == '*') {
                std::size_t run = i;
                while (run < line.size() && line[run] == '*') ++run;
                const bool whole_component =
                    run - i >= 2 && (i == 0 || line[i - 1] == '/') && (run == line.size() || line[run] == '/');
                if (!whole_component) {
                    rule.tokens.push_back({Token::Star});
                    i = run;
                } else if (run == line.size()) {
                    rule.tokens.push_back({Token::AnyPath});
                    i = run;
                } else {
                    rule.tokens.push_back({Token::Folders});
                    i = run + 1;
                }
            } else if (c == '[') {
                Bits bits{};
                std::size_t j = i + 1;
                bool negate = false;
                if (j < line.size() && (line[j] == '!' || line[j] == '^')) {
                    negate = true;
                    ++j;
                }
                bool closed = false;
                bool first = true;
                while (j < line.size()) {
                    char at = line[j];
                    if (at == ']' && !first) {
                        closed = true;
                        ++j;
                        break;
                    }
                    first = false;
                    if (at == '[' && j + 1 < line.size() && line[j + 1] == ':') {
                        const std::size_t close = line.find(":]", j + 2);
                        if (close == std::string_view::npos) break;
                        if (!add_named_class(bits, line.substr(j + 2, close - j - 2))) break;
                        j = close + 2;
                        continue;
                    }
                    if (at == '\\') {
                        if (++j == line.size()) break;
                        at = line[j];
                    }
                    unsigned low = static_cast<unsigned char>(at);
                    ++j;
                    if (j + 1 < line.size() && line[j] == '-' && line[j + 1] != ']') {
                        char high_char = line[j + 1];
                        j += 2;
                        if (high_char == '\\') {
                            if (j == line.size()) break;
                            high_char = line[j++];
                        }
                        const unsigned high = static_cast<unsigned char>(high_char);
                        for (unsigned b = low; b <= high; ++b) set_bit(bits, b);
                    } else {
                        set_bit(bits, low);
                    }
                }
                if (!closed) {
                    // Git never matches a rule whose bracket is left open.
                    rule.shape = Rule::Never;
                    break;
                }
                if (negate) {
                    for (auto& word : bits) word = ~word;
                }
                // A class never matches the separator.
                bits['/' >> 6] &= ~(std::uint64_t{1} << ('/' & 63));
                rule.tokens.push_back({Token::Class, 0, static_cast<std::uint32_t>(rules.classes_.size())});
                rules.classes_.push_back(bits);
                i = j;
            } else {
                rule.tokens.push_back({Token::Byte, static_cast<std::uint8_t>(c)});
                ++i;
            }
        }
        if (rule.shape != Rule::Never) {
            const auto plain = [](const Token& t) { return t.kind == Token::Byte; };
            const auto all_plain = [&](std::size_t from) {
                return std::all_of(rule.tokens.begin() + static_cast<std::ptrdiff_t>(from), rule.tokens.end(), plain);
            };
            std::size_t from = 0;
            if (all_plain(0)) {
                rule.shape = Rule::Literal;
            } else if (rule.tokens.front().kind == Token::Star && all_plain(1)) {
                rule.shape = Rule::StarSuffix;
                from = 1;
            }
            if (rule.shape != Rule::Pattern) {
                for (std::size_t k = from; k < rule.tokens.size(); ++k) rule.literal += char(rule.tokens[k].byte);
                rule.tokens.clear();
            } else {
                // The plain head every match starts with: compared before the walk, which starts after it.
                for (std::size_t k = 0; k < rule.tokens.size() && plain(rule.tokens[k]); ++k)
                    rule.literal += char(rule.tokens[k].byte);
                std::size_t last = rule.tokens.size();
                while (last > 0 && plain(rule.tokens[last - 1])) --last;
                for (std::size_t k = last; k < rule.tokens.size(); ++k) rule.tail += char(rule.tokens[k].byte);
                if (rule.literal.size() + 1 + rule.tail.size() == rule.tokens.size()) {
                    const Token::Kind kind = rule.tokens[rule.literal.size()].kind;
                    if (kind == Token::Star) rule.middle = Rule::OneStar;
                    if (kind == Token::Folders && !rule.tail.empty() && rule.tail.front() != '/')
                        rule.middle = Rule::AnyFolders;
                }
            }
        }
        if (rule.folders_only && rule.shape != Rule::Never) rules.has_folder_rules_ = true;
        rules.rules_.push_back(std::move(rule));
        rules.index(static_cast<std::uint32_t>(rules.rules_.size() - 1));
    }
    for (auto& [top, patterns] : rules.patterns_by_top_) latest_first(patterns);
    latest_first(rules.patterns_);
    return rules;
}

void IgnoreRules::index(std::uint32_t at) {
    const Rule& rule = rules_[at];
    const auto note = [&](LatestByText& keys, const std::string& key) {
        Latest& latest = keys[key];
        (rule.folders_only ? latest.folders : latest.any) = static_cast<std::int32_t>(at);
    };
    Keyed& side = rule.name_only ? names_ : paths_;
    switch (rule.shape) {
        case Rule::Never: return;
        case Rule::Literal: note(side.literals, rule.literal); return;
        case Rule::StarSuffix: note(of_length(side.suffixes, rule.literal.size()), rule.literal); return;
        case Rule::Pattern: break;
    }
    // Plain bytes up to a separator fix the path's first component.
    const std::size_t slash = rule.literal.find('/');
    if (!rule.name_only && slash != std::string::npos)
        add_pattern(patterns_by_top_[rule.literal.substr(0, slash)], rule.tail, at);
    else
        add_pattern(patterns_, rule.tail, at);
}

void IgnoreRules::add_pattern(Patterns& patterns, const std::string& tail, std::uint32_t at) {
    if (tail.empty()) {
        patterns.untailed.push_back(at);
        return;
    }
    of_length(patterns.by_tail, tail.size())[tail].push_back(at);
}

void IgnoreRules::latest_first(Patterns& patterns) {
    std::reverse(patterns.untailed.begin(), patterns.untailed.end());
    for (auto& [length, tails] : patterns.by_tail)
        for (auto& [tail, rules] : tails) std::reverse(rules.begin(), rules.end());
}

// A name rule's tail ends the name, and so the path: the path's bytes find every candidate.
std::int32_t IgnoreRules::latest_pattern(const Patterns& patterns, std::string_view name, std::string_view path,
                                         bool is_folder, std::int32_t best) const {
    best = latest_pattern(patterns.untailed, name, path, is_folder, best);
    for (const auto& [length, tails] : patterns.by_tail) {
        if (length > path.size()) continue;
        const auto it = tails.find(path.substr(path.size() - length));
        if (it != tails.end()) best = latest_pattern(it->second, name, path, is_folder, best);
    }
    return best;
}

std::int32_t IgnoreRules::latest_pattern(const std::vector<std::uint32_t>& latest_first, std::string_view name,
                                         std::string_view path, bool is_folder, std::int32_t best) const {
    for (const std::uint32_t at : latest_first) {
        if (static_cast<std::int32_t>(at) <= best) break;
        const Rule& rule = rules_[at];
        if (rule.folders_only && !is_folder) continue;
        if (matches(rule, rule.name_only ? name : path)) return static_cast<std::int32_t>(at);
    }
    return best;
}

bool IgnoreRules::matches(const Rule& rule, std::string_view text) const {
    switch (rule.shape) {
        case Rule::Never: return false;
        case Rule::Literal: return text == rule.literal;
        case Rule::StarSuffix:
            // The star covers what is before the suffix, which must hold no separator.
            return text.ends_with(rule.literal) &&
                   text.substr(0, text.size() - rule.literal.size()).find('/') == std::string_view::npos;
        case Rule::Pattern: {
            if (text.size() < rule.literal.size() + rule.tail.size() || !text.starts_with(rule.literal) ||
                !text.ends_with(rule.tail))
                return false;
            const std::string_view middle =
                text.substr(rule.literal.size(), text.size() - rule.literal.size() - rule.tail.size());
            switch (rule.middle) {
                case Rule::OneStar: return middle.find('/') == std::string_view::npos;
                case Rule::AnyFolders:
                    // Whole folder names, each followed by its "/".
                    return middle.empty() || (middle.front() != '/' && middle.back() == '/' &&
                                              middle.find("//") == std::string_view::npos);
                case Rule::Walk: break;
            }
            break;
        }
    }
    const std::size_t head = rule.literal.size();
    // A set of live states walked over the text once: state i waits for token i, and a Folders
    // token has a second state for the inside of a folder name. No backtracking.
    const std::size_t count = rule.tokens.size();
    const std::size_t width = 2 * (count + 1);
    std::uint8_t small[2][128];
    std::vector<std::uint8_t> large;
    std::uint8_t* cur = small[0];
    std::uint8_t* next = small[1];
    if (width > sizeof small[0]) {
        large.resize(2 * width);
        cur = large.data();
        next = large.data() + width;
    }
    std::memset(cur, 0, width);
    const auto close = [&](std::uint8_t* states) {
        for (std::size_t i = 0; i < count; ++i) {
            const Token::Kind kind = rule.tokens[i].kind;
            if (states[i] && (kind == Token::Star || kind == Token::AnyPath || kind == Token::Folders))
                states[i + 1] = 1;
        }
    };
    cur[head] = 1;
    close(cur);
    for (const char ch : text.substr(head)) {
        const auto c = static_cast<unsigned char>(ch);
        std::memset(next, 0, width);
        for (std::size_t i = 0; i < count; ++i) {
            const Token& token = rule.tokens[i];
            if (cur[count + 1 + i]) {
                // Inside a folder name of a Folders token: a separator ends that folder.
                if (c == '/')
                    next[i] = 1;
                else
                    next[count + 1 + i] = 1;
            }
            if (!cur[i]) continue;
            switch (token.kind) {
                case Token::Byte:
                    if (c == token.byte) next[i + 1] = 1;
                    break;
                case Token::AnyByte:
                    if (c != '/') next[i + 1] = 1;
                    break;
                case Token::Class:
                    if (has_bit(classes_[token.class_index], c)) next[i + 1] = 1;
                    break;
                case Token::Star:
                    if (c != '/') next[i] = 1;
                    break;
                case Token::AnyPath: next[i] = 1; break;
                case Token::Folders:
                    if (c != '/') next[count + 1 + i] = 1;
                    break;
            }
        }
        close(next);
        if (std::all_of(next, next + width, [](std::uint8_t s) { return s == 0; })) return false;
        std::swap(cur, next);
    }
    return cur[count] != 0;
}

IgnoreVerdict IgnoreRules::decide(std::string_view path, bool is_folder) const {
    // Most folders' levels hold one side only; the other costs nothing.
    if (rules_.empty()) return IgnoreVerdict::None;
    std::string_view name = path;
    if (const std::size_t slash = path.rfind('/'); slash != std::string_view::npos) name = path.substr(slash + 1);
    std::int32_t best = -1;
    const auto take = [&](const LatestByText& keys, std::string_view key) {
        if (keys.empty()) return;
        const auto it = keys.find(key);
        if (it == keys.end()) return;
        best = std::max(best, it->second.any);
        if (is_folder) best = std::max(best, it->second.folders);
    };
    // A "*" suffix rule matches when nothing before the suffix is a separator.
    const std::size_t first_slash = path.find('/');
    const auto take_sides = [&](const Keyed& side, std::string_view text, bool whole_path) {
        take(side.literals, text);
        for (const auto& [length, keys] : side.suffixes) {
            if (length > text.size()) continue;
            if (whole_path && first_slash != std::string_view::npos && first_slash < text.size() - length) continue;
            take(keys, text.substr(text.size() - length));
        }
    };
    take_sides(names_, name, false);
    take_sides(paths_, path, true);
    if (!patterns_by_top_.empty()) {
        const auto top = patterns_by_top_.find(path.substr(0, first_slash));
        if (top != patterns_by_top_.end()) best = latest_pattern(top->second, name, path, is_folder, best);
    }
    best = latest_pattern(patterns_, name, path, is_folder, best);
    if (best < 0) return IgnoreVerdict::None;
    return rules_[static_cast<std::size_t>(best)].negated ? IgnoreVerdict::Kept : IgnoreVerdict::Ignored;
}

}  // namespace morvellan_server::system::fs
