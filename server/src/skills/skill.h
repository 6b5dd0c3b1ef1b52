// One skill read from its folder's SKILL.md, the front matter that names it, and the "$name" word
// that invokes it in a message.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/declare.h"

namespace morvellan_server::skills {

// The largest SKILL.md read; a larger one is no skill.
inline constexpr std::size_t kSkillFileMaxBytes = 4 * 1024 * 1024;

struct Skill {
    std::string name;  // the front matter's "name", else the folder's own name
    std::optional<std::string> description;
    std::string path;  // the SKILL.md, links resolved when that works
    bool enabled = true;
    bool operator==(const Skill&) const = default;
};
MV_JSON_RECORD(Skill);

// The value of `key` in the front matter that opens the text ("---" at its first byte, up to a
// line feed followed by "---", else the end): the first line beginning with the key and ":"
// decides. A plain value is trimmed and loses every quote and apostrophe at both ends; an empty
// value or a block mark (">", "|", ">-", "|-") folds the following indented lines, each trimmed,
// with one blank. None when there is no such line or nothing is left.
std::optional<std::string> front_matter_value(std::string_view text, std::string_view key);

// The skill of one folder entry: its SKILL.md read as UTF-8 (links followed, at most
// kSkillFileMaxBytes, a regular file only), enabled. None when that file cannot be read.
std::optional<Skill> read_skill(const std::filesystem::directory_entry& entry);

// The skills of the folder, sorted by name bytewise (equal names keep the listing's order); an
// unreadable folder, a plain file or a dangling link gives none.
std::vector<Skill> read_skills_dir(const std::filesystem::path& folder);

// The name a "$" word mentions: what follows the "$" once every trailing "!", ",", ".", ";",
// "?", ":" and ")" is removed (never the "$"). None for a word that does not begin with "$".
std::optional<std::string_view> mentioned_name(std::string_view word);

}  // namespace morvellan_server::skills
