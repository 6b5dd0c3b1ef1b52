#include "plugins/builtin/bounded_waits.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <variant>
#include <vector>

#include "json/codec.h"
#include "json/value.h"
#include "permissions/hook/hook.h"
#include "provider/hooks/commands.h"
#include "system/write_all.h"
#include "types/agent_kind.h"
#include "utf8/utf8.h"

namespace morvellan_server::plugins::builtin::bounded_waits {
namespace {

using shell::ShellToken;
using shell::ShellWord;
using shell::SimpleCommand;

template <std::size_t N>
bool one_of(std::string_view text, const std::array<std::string_view, N>& list) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

constexpr std::array<std::string_view, 4> kGrepPrograms = {"grep", "egrep", "fgrep", "rg"};
constexpr std::array<std::string_view, 4> kCargoWords = {"Running", "Compiling", "Finished", "Building"};
constexpr std::array<std::string_view, 7> kShells = {"sh", "ash", "ksh", "zsh", "bash", "dash", "mksh"};
constexpr std::array<std::string_view, 9> kCommandStarts = {"{",    "!",    "do",    "if",   "then",
                                                            "else", "elif", "while", "until"};

struct Wrapper {
    std::string_view name;
    std::array<std::string_view, 5> valued;
};
constexpr std::array<Wrapper, 9> kWrappers = {{
    {"env", {"-u", "-C", "-S", "--unset", "--chdir"}},
    {"exec", {"-a"}},
    {"time", {"-f", "-o"}},
    {"nice", {"-n"}},
    {"stdbuf", {"-i", "-o", "-e"}},
    {"nohup", {}},
    {"setsid", {}},
    {"command", {}},
    {"builtin", {}},
}};
constexpr std::array<std::string_view, 5> kTimeoutValued = {"--kill-after", "--signal", "-s", "-k"};

bool valued(const std::array<std::string_view, 5>& list, std::string_view option) {
    return !option.empty() && one_of(option, list);
}

const Wrapper* wrapper_of(std::string_view name) {
    for (const Wrapper& w : kWrappers)
        if (w.name == name) return &w;
    return nullptr;
}

std::string_view program_name(std::string_view word) {
    const std::size_t slash = word.rfind('/');
    return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

bool assignment(std::string_view word) {
    const std::size_t eq = word.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    if (word[0] >= '0' && word[0] <= '9') return false;
    return std::all_of(word.begin(), word.begin() + static_cast<std::ptrdiff_t>(eq), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

bool option(std::string_view word) { return word.size() >= 2 && word[0] == '-'; }

// The work left to one check; once spent, every level answers nothing.
struct Budget {
    std::uint64_t left = kStepBound;
    bool spent = false;
    bool take(std::uint64_t steps) {
        if (spent || steps > left) {
            spent = true;
            left = 0;
            return false;
        }
        left -= steps;
        return true;
    }
};

WrappedProgram skip(std::span<const ShellWord* const> words, bool bounded, Budget* budget) {
    std::size_t i = 0;
    const auto count = [&] { return budget == nullptr || budget->take(1); };
    // Skips a wrapper's options and assignments up to its first other word.
    const auto skip_options = [&](const std::array<std::string_view, 5>& with_value) {
        while (i < words.size() && count()) {
            const std::string& word = words[i]->text;
            if (word == "--") {
                ++i;
                return;
            }
            if (assignment(word)) {
                ++i;
            } else if (option(word)) {
                i += valued(with_value, word) ? 2 : 1;
            } else {
                return;
            }
        }
    };
    while (i < words.size() && count()) {
        const std::string& word = words[i]->text;
        const std::string_view name = program_name(word);
        if (assignment(word)) {
            ++i;
        } else if (const Wrapper* wrapper = wrapper_of(name)) {
            ++i;
            skip_options(wrapper->valued);
        } else if (name == "timeout" || name == "gtimeout") {
            ++i;
            skip_options(kTimeoutValued);
            if (i < words.size()) ++i;
            bounded = true;
        } else {
            return {std::string(name), i, bounded};
        }
    }
    return {std::nullopt, words.size(), bounded};
}

bool unquoted(const ShellToken& token, std::string_view text) {
    const auto* word = std::get_if<ShellWord>(&token);
    return word != nullptr && !word->quoted && word->text == text;
}

class Check {
public:
    std::optional<std::string_view> text(std::string_view text, bool bounded, std::size_t depth) {
        if (depth >= kDepthLimit) return std::nullopt;
        if (!budget_.take(text.size())) return std::nullopt;
        const std::vector<ShellToken> tokens = shell::tokenize(text);
        if (auto advice = loops(tokens, bounded)) return advice;
        if (budget_.spent) return std::nullopt;
        return nested(tokens, bounded, depth + 1);
    }

private:
    std::optional<std::vector<SimpleCommand>> split(std::span<const ShellToken> tokens) {
        if (!budget_.take(tokens.size())) return std::nullopt;
        return shell::split_commands(tokens);
    }

    std::optional<std::string_view> loops(const std::vector<ShellToken>& tokens, bool bounded) {
        bool start = true;
        for (std::size_t k = 0; k < tokens.size(); ++k) {
            if (!budget_.take(1)) return std::nullopt;
            const ShellToken& token = tokens[k];
            if (const auto* word = std::get_if<ShellWord>(&token)) {
                if (word->quoted) {
                    start = false;
                } else if (start && (word->text == "while" || word->text == "until")) {
                    if (auto advice = loop(tokens, k, bounded)) return advice;
                    if (budget_.spent) return std::nullopt;
                    start = true;
                } else {
                    start = one_of(word->text, kCommandStarts);
                }
            } else if (std::holds_alternative<shell::ShellOperator>(token)) {
                start = true;
            }
        }
        return std::nullopt;
    }

    // The loop whose keyword is tokens[k]: its condition and body up to the matching "done".
    std::optional<std::string_view> loop(const std::vector<ShellToken>& tokens, std::size_t k, bool bounded) {
        const std::size_t begin = k + 1;
        std::size_t end = begin;
        if (begin < tokens.size() && !unquoted(tokens[begin], "done")) {
            std::size_t nesting = unquoted(tokens[begin], "do") ? 1 : 0;
            end = tokens.size();
            for (std::size_t j = k + 2; j < tokens.size(); ++j) {
                if (!budget_.take(1)) return std::nullopt;
                if (unquoted(tokens[j], "done")) {
                    if (nesting < 2) {
                        end = j;
                        break;
                    }
                    --nesting;
                } else if (unquoted(tokens[j], "do")) {
                    ++nesting;
                }
            }
        }
        auto commands = split(std::span(tokens).subspan(begin, end - begin));
        if (!commands) return std::nullopt;
        bool sleeps = false;
        for (const SimpleCommand& command : *commands) {
            if (skip(command.words, false, &budget_).name == "sleep") {
                sleeps = true;
                break;
            }
        }
        if (!sleeps || budget_.spent) return std::nullopt;
        for (const SimpleCommand& command : *commands) {
            const WrappedProgram program = skip(command.words, false, &budget_);
            if (!program.name || !one_of(*program.name, kGrepPrograms)) continue;
            for (std::size_t a = program.index + 1; a < command.words.size(); ++a) {
                if (!budget_.take(1)) return std::nullopt;
                const std::string& arg = command.words[a]->text;
                for (const std::string_view cargo : kCargoWords)
                    if (arg.find(cargo) != std::string::npos) return kCargoAdvice;
            }
        }
        if (budget_.spent || bounded) return std::nullopt;
        return kTimeLimitAdvice;
    }

    std::optional<std::string_view> nested(const std::vector<ShellToken>& tokens, bool bounded, std::size_t depth) {
        auto commands = split(tokens);
        if (!commands) return std::nullopt;
        for (const SimpleCommand& command : *commands) {
            for (const ShellWord* word : command.words) {
                for (const std::string& sub : word->substitutions) {
                    if (auto advice = text(sub, bounded, depth)) return advice;
                    if (budget_.spent) return std::nullopt;
                }
            }
            const WrappedProgram program = skip(command.words, bounded, &budget_);
            if (budget_.spent) return std::nullopt;
            if (!program.name) continue;
            const auto args = std::span(command.words).subspan(program.index + 1);
            if (one_of(*program.name, kShells)) {
                if (auto advice = shell(command, args, program.bounded, depth)) return advice;
            } else if (*program.name == "eval") {
                std::string joined;
                for (const ShellWord* arg : args) {
                    if (!joined.empty()) joined += ' ';
                    joined += arg->text;
                }
                if (auto advice = text(joined, program.bounded, depth)) return advice;
            }
            if (budget_.spent) return std::nullopt;
        }
        return std::nullopt;
    }

    // A shell given its script with -c (or -lc, -ec, ...), else fed it through here-documents.
    std::optional<std::string_view> shell(const SimpleCommand& command, std::span<const ShellWord* const> args,
                                          bool bounded, std::size_t depth) {
        for (std::size_t a = 0; a < args.size(); ++a) {
            const std::string& arg = args[a]->text;
            if (arg.size() < 2 || arg[0] != '-' || arg.starts_with("--") || arg.find('c') == std::string::npos)
                continue;
            std::size_t script = a + 1;
            if (script < args.size() && args[script]->text == "--") ++script;
            if (script < args.size()) return text(args[script]->text, bounded, depth);
            return std::nullopt;
        }
        for (const std::string* body : command.bodies) {
            if (auto advice = text(*body, bounded, depth)) return advice;
            if (budget_.spent) return std::nullopt;
        }
        return std::nullopt;
    }

    Budget budget_;
};

}  // namespace

WrappedProgram skip_wrappers(std::span<const ShellWord* const> words, bool bounded) {
    return skip(words, bounded, nullptr);
}

std::optional<std::string_view> check_command(std::string_view text, bool bounded, std::size_t depth) {
    return Check().text(text, bounded, depth);
}

std::optional<std::string> bounded_waits_hook(const json::Value& payload) {
    const auto command = provider::hooks::hook_command_text(payload);
    if (!command) return std::nullopt;
    const auto advice = check_command(*command, false, 0);
    if (!advice) return std::nullopt;
    return std::string(*advice);
}

int run_hook_mode(int argc, char** argv) {
    const std::string_view name = argc > 2 && argv[2] != nullptr ? argv[2] : "";
    std::optional<types::AgentKind> kind;
    if (argc > 3 && argv[3] != nullptr) {
        if (auto read = json::enum_from_text<types::AgentKind>(argv[3])) kind = *read;
    }
    std::string input;
    {
        char buffer[65536];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) input.append(buffer, n);
    }
    if (name != "boundedWaits" || !kind) return 0;
    if (!utf8::is_valid(input)) input.clear();
    auto payload = json::parse(input);
    const json::Value value = payload ? std::move(*payload) : json::Value();
    (void)system::write_all(STDOUT_FILENO, permissions::hook::write_reply(*kind, bounded_waits_hook(value)));
    return 0;
}

}  // namespace morvellan_server::plugins::builtin::bounded_waits
