// Ignore files in git's pattern language (.gitignore, .ignore, info/exclude, the global excludes):
// parsing a file's lines and deciding whether a path is ignored by them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "system/text_map.h"

namespace morvellan_server::system::fs {

// What the rules of one file say about a path: nothing, ignored, or kept by a "!" rule.
enum class IgnoreVerdict : std::uint8_t { None, Ignored, Kept };

// The rules of one ignore file. Matching is byte-wise and case-sensitive, as git does on Linux;
// its cost is linear in the path's length for a given rule (no backtracking).
class IgnoreRules {
public:
    // The file's text: a leading byte-order mark is skipped, lines end at a line feed (a carriage
    // return before it is dropped), "#" starts a comment, unescaped trailing blanks are dropped,
    // "!" negates, a trailing "/" matches folders only, a "/" at the start or in the middle
    // anchors the rule to the file's folder, "**" spans folders when it is a whole component.
    static IgnoreRules parse(std::string_view text);

    // The last rule matching the path decides. `path` is relative to the folder of the ignore
    // file, components joined by "/", and the entry itself is a folder when `is_folder`.
    IgnoreVerdict decide(std::string_view path, bool is_folder) const;

    bool empty() const { return rules_.empty(); }
    // Whether some rule matches folders only; without one a folder is decided as a file is.
    bool has_folder_rules() const { return has_folder_rules_; }

private:
    // The latest rule of a key, among all rules and among those for folders only; -1 for none.
    struct Latest {
        std::int32_t any = -1;
        std::int32_t folders = -1;
    };
    using LatestByText = system::TextMap<Latest>;
    // Plain rules and "*"-suffix rules by their text, for one side: the name or the whole path.
    struct Keyed {
        LatestByText literals;
        std::vector<std::pair<std::size_t, LatestByText>> suffixes;  // by suffix length
    };
    struct Token {
        enum Kind : std::uint8_t { Byte, AnyByte, Class, Star, AnyPath, Folders };
        Kind kind;
        std::uint8_t byte = 0;
        // Index into classes_ for Class.
        std::uint32_t class_index = 0;
    };
    struct Rule {
        std::vector<Token> tokens;
        // When the rule is a plain text, or a "*" followed by a plain text: compared directly. For
        // any other rule, the plain bytes it begins with.
        std::string literal;
        // For a pattern, the plain bytes it ends with.
        std::string tail;
        // A pattern that is its head, one "*" or one "**/", and its tail needs no walk.
        enum Middle : std::uint8_t { Walk, OneStar, AnyFolders } middle = Walk;
        enum Shape : std::uint8_t { Pattern, Literal, StarSuffix, Never } shape = Pattern;
        bool negated = false;
        bool folders_only = false;
        // Without a "/" the rule matches the last component at any depth.
        bool name_only = false;
    };

    bool matches(const Rule& rule, std::string_view text) const;
    void index(std::uint32_t at);
    // Patterns latest first: those ending in plain bytes by that tail, the others apart.
    struct Patterns {
        std::vector<std::pair<std::size_t, system::TextMap<std::vector<std::uint32_t>>>> by_tail;  // by its length
        std::vector<std::uint32_t> untailed;
    };
    static void add_pattern(Patterns& patterns, const std::string& tail, std::uint32_t at);
    static void latest_first(Patterns& patterns);
    std::int32_t latest_pattern(const std::vector<std::uint32_t>& latest_first, std::string_view name,
                                std::string_view path, bool is_folder, std::int32_t best) const;
    std::int32_t latest_pattern(const Patterns& patterns, std::string_view name, std::string_view path, bool is_folder,
                                std::int32_t best) const;

    std::vector<Rule> rules_;
    // Every decision would otherwise try each rule: plain and suffix rules are found by hashing,
    // the other patterns are tried latest first until one matches.
    Keyed names_;
    Keyed paths_;
    // Anchored patterns whose first component is plain, by it; the others apart. Latest first.
    system::TextMap<Patterns> patterns_by_top_;
    Patterns patterns_;
    // 256 bits per bracket class.
    std::vector<std::array<std::uint64_t, 4>> classes_;
    bool has_folder_rules_ = false;
};

}  // namespace morvellan_server::system::fs
