// Small records, one enumeration and one union that exercise every reading behaviour.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/codec.h"

namespace sample {

enum class Color : std::uint8_t { Red, Green, DarkBlue };
MV_JSON_ENUM(Color);

struct Sample {
    std::string name;                            // required
    std::optional<std::uint32_t> count;          // optional
    bool flag = false;                           // defaulted
    std::optional<std::string> note;             // optional with default none, left out when none
    Color color = Color::Red;                    // defaulted
    std::vector<std::string> tags;               // defaulted, left out when empty
    std::map<std::string, std::int64_t> scores;  // defaulted
    bool operator==(const Sample&) const = default;
};
MV_JSON_RECORD(Sample);

struct Command {
    std::string command;
    std::optional<Color> color;
    bool operator==(const Command&) const = default;
};
struct Builtin {
    std::string name;
    bool operator==(const Builtin&) const = default;
};
struct Nothing {
    bool operator==(const Nothing&) const = default;
};
using Action = std::variant<Command, Builtin, Nothing>;
MV_JSON_UNION(Action);

struct Holder {
    morvellan_server::json::Value payload;
    std::optional<Action> action;
    float size = 1.0f;
    double ratio = 0;
    std::int64_t delta = 0;
    std::uint64_t big = 0;
};
MV_JSON_RECORD(Holder);

}  // namespace sample
