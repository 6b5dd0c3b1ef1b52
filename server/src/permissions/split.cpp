#include "permissions/split.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

#include "utf8/space.h"

namespace morvellan_server::permissions {
namespace {

bool all_digits(std::string_view word) {
    return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_assignment(std::string_view word) {
    const std::size_t eq = word.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    if (word[0] >= '0' && word[0] <= '9') return false;
    return std::all_of(word.begin(), word.begin() + static_cast<std::ptrdiff_t>(eq), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

enum class Class : std::uint8_t { Ordinary, Separator, Space, Special, High };

constexpr std::array<Class, 256> classes() {
    std::array<Class, 256> out{};
    for (int c = 0x80; c < 256; ++c) out[static_cast<std::size_t>(c)] = Class::High;
    for (unsigned char c : {';', '\n', '&', '|'}) out[c] = Class::Separator;
    for (unsigned char c : {' ', '\t', '\v', '\f', '\r'}) out[c] = Class::Space;
    for (unsigned char c : {'\'', '"', '\\', '$', '(', ')', '`', '<', '>'}) out[c] = Class::Special;
    return out;
}
constexpr std::array<Class, 256> kClasses = classes();

class Splitter {
public:
    Splitter(std::string_view line, SplitCommand& out, int depth) : line_(line), out_(out), depth_(depth) {}

    void run() {
        while (at_ < line_.size()) step();
        end_command();
    }

private:
    void step() {
        const auto c = static_cast<unsigned char>(line_[at_]);
        switch (kClasses[c]) {
            case Class::Ordinary: {
                // A run of plain bytes goes into the word at once.
                std::size_t end = at_ + 1;
                while (end < line_.size() && kClasses[static_cast<unsigned char>(line_[end])] == Class::Ordinary) ++end;
                word_.append(line_.substr(at_, end - at_));
                open_ = true;
                at_ = end;
                return;
            }
            case Class::Separator:
                ++at_;
                end_command();
                return;
            case Class::Space:
                ++at_;
                end_word();
                return;
            case Class::High:
                if (const std::size_t space = utf8::space_at(line_, at_)) {
                    at_ += space;
                    end_word();
                } else {
                    take(line_[at_++]);
                }
                return;
            case Class::Special: break;
        }
        switch (line_[at_]) {
            case '\'': single_quoted(); return;
            case '"': double_quoted(); return;
            case '\\':
                if (continuation()) return;
                ++at_;
                if (at_ < line_.size()) take(line_[at_++]);
                return;
            case '$':
                if (char_after(at_ + 1) == '(') out_.understood = false;
                take(line_[at_++]);
                return;
            case '(':
            case ')':
            case '`':
                out_.understood = false;
                take(line_[at_++]);
                return;
            case '<':
                ++at_;
                end_redirected_word();
                out_.understood = false;
                return;
            case '>': output_redirection(); return;
            default: take(line_[at_++]);
        }
    }

    // A backslash and a line feed are gone before the shell splits the line (outside single
    // quotes), so r\<LF>m is rm to it and must be to the rules.
    bool continuation() {
        if (at_ + 1 >= line_.size() || line_[at_] != '\\' || line_[at_ + 1] != '\n') return false;
        at_ += 2;
        return true;
    }

    void skip_continuations() {
        while (continuation()) {}
    }

    // The character at `at` once continuations are removed; 0 at the end of the line.
    char char_after(std::size_t at) const {
        while (at + 1 < line_.size() && line_[at] == '\\' && line_[at + 1] == '\n') at += 2;
        return at < line_.size() ? line_[at] : '\0';
    }

    void take(char c) {
        word_.push_back(c);
        open_ = true;
    }

    void single_quoted() {
        open_ = true;
        const std::size_t end = line_.find('\'', at_ + 1);
        const std::size_t stop = end == std::string_view::npos ? line_.size() : end;
        word_.append(line_.substr(at_ + 1, stop - at_ - 1));
        at_ = end == std::string_view::npos ? line_.size() : end + 1;
    }

    void double_quoted() {
        open_ = true;
        ++at_;
        while (at_ < line_.size()) {
            const char c = line_[at_];
            if (c == '"') {
                ++at_;
                return;
            }
            if (c == '\\') {
                if (continuation()) continue;
                ++at_;
                if (at_ < line_.size()) word_.push_back(line_[at_++]);
                continue;
            }
            // A backquote runs a command inside double quotes as well.
            if ((c == '$' && (char_after(at_ + 1) == '(' || char_after(at_ + 1) == '`')) || c == '`') {
                out_.understood = false;
            }
            word_.push_back(c);
            ++at_;
        }
    }

    // The word before "<" or ">": a descriptor number is dropped, anything else kept.
    void end_redirected_word() {
        if (open_ && all_digits(word_)) {
            word_.clear();
            open_ = false;
        }
        end_word();
    }

    void output_redirection() {
        ++at_;
        end_redirected_word();
        skip_continuations();
        if (at_ < line_.size() && line_[at_] == '>') ++at_;
        skip_continuations();
        const char after = char_after(at_ + 1);
        if (at_ < line_.size() && line_[at_] == '&' && ((after >= '0' && after <= '9') || after == '-')) {
            ++at_;
            skip_continuations();
            ++at_;
            return;
        }
        while (at_ < line_.size()) {
            if (continuation()) continue;
            if (line_[at_] != ' ' && line_[at_] != '\t') break;
            ++at_;
        }
        // Only whether the target is /dev/null matters, so no more of it is kept.
        constexpr std::string_view kNull = "/dev/null";
        std::string target;
        while (at_ < line_.size()) {
            if (continuation()) continue;
            if (utf8::space_at(line_, at_) || line_[at_] == '&' || line_[at_] == ';' || line_[at_] == '|') break;
            if (target.size() <= kNull.size()) target.push_back(line_[at_]);
            ++at_;
        }
        if (target != kNull) out_.understood = false;
    }

    void end_word() {
        if (!open_) return;
        words_.push_back(std::move(word_));
        word_.clear();
        open_ = false;
    }

    void end_command() {
        end_word();
        auto first =
            std::find_if_not(words_.begin(), words_.end(), [](const std::string& w) { return is_assignment(w); });
        words_.erase(words_.begin(), first);
        if (words_.empty()) return;
        if (nested_script()) {
            if (depth_ >= kMaxShellNesting) {
                out_.understood = false;
            } else {
                const std::string script = std::move(words_[2]);
                words_.clear();
                Splitter(script, out_, depth_ + 1).run();
                return;
            }
        }
        // A list of exactly its size, while words_ keeps its room for the next command: a long line's
        // result then takes no more memory than its words.
        out_.commands.emplace_back(std::make_move_iterator(words_.begin()), std::make_move_iterator(words_.end()));
        words_.clear();
    }

    bool nested_script() const {
        if (words_.size() != 3) return false;
        const std::string_view shell = base_name(words_[0]);
        const std::string_view flag = words_[1];
        return (shell == "bash" || shell == "dash" || shell == "zsh" || shell == "sh") &&
               (flag == "-c" || flag == "-lc" || flag == "-ic");
    }

    std::string_view line_;
    SplitCommand& out_;
    int depth_;
    std::size_t at_ = 0;
    std::string word_;
    bool open_ = false;
    std::vector<std::string> words_;
};

}  // namespace

std::string_view base_name(std::string_view word) {
    const std::size_t slash = word.rfind('/');
    return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

SplitCommand split_shell_command(std::string_view line) {
    SplitCommand out;
    Splitter(line, out, 0).run();
    return out;
}

std::string command_rule_key(const std::vector<std::string>& words) {
    if (words.empty()) return {};
    std::string key(base_name(words[0]));
    static constexpr std::array<std::string_view, 16> kSubcommandPrograms = {
        "uv",   "go",   "gh",    "git",    "npm",    "bun",    "pip",     "pnpm",
        "yarn", "brew", "cargo", "docker", "rustup", "pacman", "kubectl", "systemctl"};
    if (words.size() < 2 ||
        std::find(kSubcommandPrograms.begin(), kSubcommandPrograms.end(), key) == kSubcommandPrograms.end()) {
        return key;
    }
    const std::string& second = words[1];
    const bool plain = !second.empty() && second[0] != '-' && std::all_of(second.begin(), second.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == ':';
    });
    if (plain) key += ' ' + second;
    return key;
}

}  // namespace morvellan_server::permissions
