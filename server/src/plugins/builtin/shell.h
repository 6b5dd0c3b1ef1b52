// A reader of POSIX shell command lines that expands and runs nothing: the words of a line, where
// its simple commands begin and end, and the substitutions and here-documents they carry, kept as
// text so that they can be read again.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace morvellan_server::plugins::builtin::shell {

struct ShellWord {
    // Quotes and escapes removed; substitutions rendered back as "$(…)" or "`…`"; arithmetic and
    // braced parameter expansions as written.
    std::string text;
    std::vector<std::string> substitutions;  // inner texts of the command substitutions, in order
    bool quoted = false;                     // a single or double quote was part of the word
    bool operator==(const ShellWord&) const = default;
};

// "&&", "||", ";", "|", "&", "(" or ")"; a line break reads as ";".
struct ShellOperator {
    std::string text;
    bool operator==(const ShellOperator&) const = default;
};

// A redirection, its target dropped; a here-document ("<<") carries its body.
struct ShellRedirect {
    std::optional<std::string> body;
    bool operator==(const ShellRedirect&) const = default;
};

using ShellToken = std::variant<ShellWord, ShellOperator, ShellRedirect>;

// One simple command, pointing into the tokens it was split from: at least one word or one body.
struct SimpleCommand {
    std::vector<const ShellWord*> words;
    std::vector<const std::string*> bodies;
};

// Never fails and never reads past the end: unterminated quotes, substitutions and here-documents
// run to the end of the text. Bytes that are not UTF-8 read as U+FFFD.
std::vector<ShellToken> tokenize(std::string_view text);

// Groups a run of tokens into simple commands; a reserved word at a command's start is dropped.
std::vector<SimpleCommand> split_commands(std::span<const ShellToken> tokens);

}  // namespace morvellan_server::plugins::builtin::shell
