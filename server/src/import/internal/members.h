// Reading a few members of one JSON line without building its value: the line is walked once, the
// members a reader wants kept as their raw text (or walked into) and the rest only skipped. A
// member named twice takes its last value, as a parse would.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"

namespace morvellan_server::import {

// Skips the value at the reader's place; false when it is not well formed. The reader's own skip,
// with the strings most members hold taken without its set-up.
bool skip(json::Reader& r);

// The raw text of the value at the reader's place, skipped; false when it is not well formed.
bool raw_value(json::Reader& r, std::string_view text, std::string_view& out);

// The object at the reader's place, member by member: `member(key)` is called before each value,
// must read or skip that value, and returns false when it is not well formed. `key` may point
// into the reader's scratch text, which the next string read overwrites. False when the text
// there is no well-formed object.
template <class Member>
bool each_member(json::Reader& r, Member&& member) {
    if (r.peek() != '{' || !r.begin_object()) return false;
    std::string_view key;
    while (r.next_key(key)) {
        if (!r.read_colon() || !member(key)) return false;
    }
    return !r.failed();
}

// The string a raw value spells, escapes decoded; none when it is no string.
std::optional<std::string> string_of(std::string_view raw);

// Whether a raw value is the string `word` (a word spelled without escapes, as the types are).
bool is_string(std::string_view raw, std::string_view word);

// A part of a content list: its "type" and "text" as raw text, empty when missing.
struct RawPart {
    std::string_view type, text;
};

// A content list read at the reader's place: each object among its elements added to `parts`, other
// elements passed over. False when the value is not well formed.
bool read_parts(json::Reader& r, std::string_view text, std::vector<RawPart>& parts);

// The "text" strings of the parts whose "type" is the string `type`, joined with `separator`.
std::string joined_texts(std::span<const RawPart> parts, std::string_view type, std::string_view separator);

}  // namespace morvellan_server::import
