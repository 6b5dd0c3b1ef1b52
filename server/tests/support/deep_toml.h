// TOML texts that nest far deeper than a parser's stack takes, each after a top-level
// `model = "m"`, so that a reader that let one through would find that model.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace morvellan_test {

struct DeepToml {
    std::string name;
    std::string text;
};

inline std::string repeated(const std::string& piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// About 100 kB each: 50,000 levels of a dotted key, a table header, inline tables and arrays.
inline std::vector<DeepToml> deep_toml_texts() {
    constexpr std::size_t kLevels = 50'000;
    const std::string dotted = "a" + repeated(".a", kLevels - 1);
    const std::string head = "model = \"m\"\n";
    return {
        {"dotted key", head + dotted + " = 1\n"},
        {"table header", head + "[" + dotted + "]\n"},
        {"array of tables header", head + "[[" + dotted + "]]\n"},
        {"inline tables", head + "x = " + repeated("{a=", kLevels) + "1" + repeated("}", kLevels) + "\n"},
        {"arrays", head + "x = " + repeated("[", kLevels) + repeated("]", kLevels) + "\n"},
        {"dotted key in an inline table", head + "x = { " + dotted + " = 1 }\n"},
    };
}

}  // namespace morvellan_test
