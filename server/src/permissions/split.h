// Shell command lines taken apart into the simple commands the command rules look at.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace morvellan_server::permissions {

struct SplitCommand {
    // Each a non-empty list of words, in the order they appear.
    std::vector<std::vector<std::string>> commands;
    // False once the line holds something not modelled here (a substitution, parentheses, an input
    // redirection, output to anything but /dev/null, a shell script nested too deep).
    bool understood = true;
};

// Nested "sh -c" scripts are opened at most this deep; a deeper one stays its three words.
inline constexpr int kMaxShellNesting = 8;

// Splits at ";", line feeds, "&" and "|" outside quotes, at white space into words, with POSIX
// quoting and line continuations (a backslash before a line feed, outside single quotes) removed,
// redirection targets dropped, leading assignments dropped, and the script of
// "bash|dash|zsh|sh -c|-lc|-ic SCRIPT" split in its place. Linear in the line's length per level.
SplitCommand split_shell_command(std::string_view line);

// The word a rule is saved under: the base name of the first word, with the second word when the
// program is one that is mostly used through subcommands (git, npm, docker, ...) and that word
// looks like one. Empty for no words.
std::string command_rule_key(const std::vector<std::string>& words);

// A command word's program name: what follows its last "/".
std::string_view base_name(std::string_view word);

}  // namespace morvellan_server::permissions
