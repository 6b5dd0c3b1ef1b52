#include "plugins/builtin/shell.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace morvellan_server::plugins::builtin::shell {
namespace {

// Words as [text] (q[...] when quoted, each substitution as {inner}), operators as written,
// redirects as R or R<body>, blank-separated.
std::string tokens_text(std::string_view text) {
    std::string out;
    for (const ShellToken& token : tokenize(text)) {
        if (!out.empty()) out += ' ';
        if (const auto* word = std::get_if<ShellWord>(&token)) {
            out += (word->quoted ? "q[" : "[") + word->text + "]";
            for (const auto& sub : word->substitutions) out += "{" + sub + "}";
        } else if (const auto* op = std::get_if<ShellOperator>(&token)) {
            out += op->text;
        } else {
            const auto& body = std::get<ShellRedirect>(token).body;
            out += body ? "R<" + *body + ">" : "R";
        }
    }
    return out;
}

// Commands separated by " / ", each its words blank-separated and its bodies as <body>.
std::string commands_text(std::string_view text) {
    const auto tokens = tokenize(text);
    std::string out;
    for (const SimpleCommand& command : split_commands(tokens)) {
        if (!out.empty()) out += " / ";
        std::string line;
        for (const ShellWord* word : command.words) line += (line.empty() ? "" : " ") + word->text;
        for (const std::string* body : command.bodies) line += "<" + *body + ">";
        out += line;
    }
    return out;
}

TEST(ShellReader, Tokens) {
    const struct {
        const char* text;
        const char* tokens;
    } cases[] = {
        {"", ""},
        {"  \t ", ""},
        {"a && b || c ;; d |& e ; f & g | h ( i )", "[a] && [b] || [c] ; [d] | [e] ; [f] & [g] | [h] ( [i] )"},
        {"a;b\nc", "[a] ; [b] ; [c]"},
        {"'a;b'", "q[a;b]"},
        {"'open", "q[open]"},
        {"\"open $x", "q[open $x]"},
        {"x=$(while true; do sleep 1; done)", "[x=$(while true; do sleep 1; done)]{while true; do sleep 1; done}"},
        {"echo \"`date`\"", "[echo] q[`date`]{date}"},
        {"echo `a \\` b`", "[echo] [`a ` b`]{a ` b}"},
        {"echo $((1 + (2)))x", "[echo] [$((1 + (2)))x]"},
        {"echo \"$((1))\"", "[echo] q[$((1))]"},
        {"echo ${a:-)} b", "[echo] [${a:-)}] [b]"},
        {"echo \"${a\"", "[echo] q[${a]"},
        {"echo $(a ')' \"(\" \\) b) c", "[echo] [$(a ')' \"(\" \\) b)]{a ')' \"(\" \\) b} [c]"},
        {"echo \"a\\\"b\\$c\\\\d\\`e\\qf\"", "[echo] q[a\"b$c\\d`e\\qf]"},
        {"echo a\\ b \\$c", "[echo] [a b] [$c]"},
        {"echo a\\\nb", "[echo] [ab]"},
        {"echo a \\\n b", "[echo] [a] [b]"},
        {"echo 2>&1", "[echo] R"},
        {"echo a2>f", "[echo] [a2] R"},
        {"echo 2>&- x", "[echo] R [x]"},
        {"cmd &> out x", "[cmd] R [x]"},
        {"cmd >> out <in 3<>f >|g", "[cmd] R R R R"},
        {"cat > $(rm -rf /) x", "[cat] R [x]"},
        {"cat <<< 'here string' x", "[cat] R [x]"},
        {"echo a#b # a comment\nc", "[echo] [a#b] ; [c]"},
        {"# only a comment", ""},
        {"cat <<EOF\none\ntwo\nEOF\nnext", "[cat] R<one\ntwo\n> ; [next]"},
        {"cat <<-'E O'\n\tone\n\t\tE O\nnext", "[cat] R<\tone\n> ; [next]"},
        {"cat <<EOF\n\tEOF\nEOF\n", "[cat] R<\tEOF\n> ;"},
        {"a <<A; b <<-B\n1\nA\n\t2\n\tB\nc", "[a] R<1\n> ; [b] R<\t2\n> ; [c]"},
        {"cat <<EOF\nnever ends", "[cat] R<never ends\n> ;"},
        {"cat <<EOF", "[cat] R<>"},
        // What ends too early never reads past the end.
        {"echo a\\", "[echo] [a]"},
        {"echo \\", "[echo] []"},
        {"echo \"a\\", "[echo] q[a\\]"},
        {"echo $(a\\", "[echo] [$(a\\)]{a\\}"},
        {"echo `a\\", "[echo] [`a\\`]{a\\}"},
        {"echo <<", "[echo] R<>"},
        {"echo <<-", "[echo] R<>"},
        {"echo <<<", "[echo] R"},
        {"echo $((", "[echo] [$((]"},
        {"echo $(", "[echo] [$()]{}"},
        {"echo $", "[echo] [$]"},
        {"echo $(x", "[echo] [$(x)]{x}"},
        {"echo \"$((", "[echo] q[$((]"},
        {"echo $((1", "[echo] [$((1]"},
        {"echo ${a", "[echo] [${a]"},
        {"echo >", "[echo] R"},
        {"echo 2>&", "[echo] R"},
        {"echo $(a 'b", "[echo] [$(a 'b)]{a 'b}"},
        {"echo $(a \"b\\", "[echo] [$(a \"b\\)]{a \"b\\}"},
        {"a &", "[a] &"},
        {"a |", "[a] |"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tokens_text(c.text), c.tokens);
    }
}

TEST(ShellReader, Commands) {
    const struct {
        const char* text;
        const char* commands;
    } cases[] = {
        {"a && b || c", "a / b / c"},
        {"a\n\n\nb", "a / b"},
        {"'a;b'", "a;b"},
        {"f() { sleep 1; }", "f / sleep 1"},
        {"for i in 1 2; do echo hi; done", "i in 1 2 / echo hi"},
        {"sleep 1 # wait", "sleep 1"},
        {"'while' true", "while true"},
        {"if ! true; then echo do done; fi", "true / echo do done"},
        {"while true; do sleep 1; done", "true / sleep 1"},
        {"case x in esac", "x in esac"},
        {"echo 2>&1", "echo"},
        {"echo a2>f", "echo a2"},
        {"cat <<EOF\none\ntwo\nEOF", "cat<one\ntwo\n>"},
        {"<<EOF\nbody\nEOF", "<body\n>"},
        {"bash <<A <<B\n1\nA\n2\nB", "bash<1\n><2\n>"},
        {";;;&&", ""},
        {"echo a\\", "echo a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(commands_text(c.text), c.commands);
    }

    // Any slice of the tokens splits on its own.
    const auto tokens = tokenize("a; b c; d");
    const auto commands = split_commands(std::span(tokens).subspan(2, 3));
    ASSERT_EQ(commands.size(), 1u);
    ASSERT_EQ(commands[0].words.size(), 2u);
    EXPECT_EQ(commands[0].words[1]->text, "c");
}

TEST(ShellReader, CodePointsAndHostileInput) {
    // Characters, not bytes: a multi-byte character next to an operator stays whole.
    EXPECT_EQ(tokens_text("écho 'ü'|ß"), "[écho] q[ü] | [ß]");
    // Bytes that are not UTF-8 read as U+FFFD.
    EXPECT_EQ(tokens_text("echo \xff\xfe 'a\xc3'"), "[echo] [\uFFFD\uFFFD] q[a\uFFFD]");

    // A mebibyte of each kind of unfinished input is read to its end.
    const std::size_t mib = 1 << 20;
    const auto repeated = [&](std::string_view piece) {
        std::string t;
        while (t.size() < mib) t += piece;
        return t;
    };
    const struct {
        const char* name;
        std::string text;
        std::size_t tokens;
        std::size_t commands;
    } big[] = {
        {"quotes", std::string(mib, '\''), 1, 1},
        {"open substitutions", repeated("$("), 1, 1},
        {"here-documents", repeated("cat <<E\nx\nE\n"), mib / 12 * 3 + 3, mib / 12 + 1},
        {"backslashes", std::string(mib, '\\'), 1, 1},
        {"open arithmetic", repeated("$(("), 1, 1},
    };
    for (const auto& c : big) {
        SCOPED_TRACE(c.name);
        const auto tokens = tokenize(c.text);
        EXPECT_EQ(tokens.size(), c.tokens);
        EXPECT_EQ(split_commands(tokens).size(), c.commands);
    }
    const auto nested = tokenize(big[1].text);
    const auto& word = std::get<ShellWord>(nested[0]);
    ASSERT_EQ(word.substitutions.size(), 1u);
    EXPECT_EQ(word.substitutions[0].size(), mib - 2);
}

}  // namespace
}  // namespace morvellan_server::plugins::builtin::shell
