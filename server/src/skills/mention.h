// A message's "$name" word that invokes a skill, the text that makes an agent use it, and the
// block that lists the skills in a prompt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skills/skill.h"

namespace morvellan_server::skills {

struct SkillMention {
    Skill skill;
    std::string rest;  // the text handed on with the skill
};

// How an agent kind is told to use a skill (the kind's traits name one).
enum class Invocation : std::uint8_t {
    PluginCommand,  // "/claude:<name> <text>": the claude launch folder loads as the plugin "claude"
    DollarWord,     // "$<name> <text>", unless the text already names the skill with a "$" word
    ReadFile,       // "Use the <name> skill: read <path> and follow it.", a blank line, the text
};

// The first word (split at Unicode white space) beginning with "$" whose mentioned_name is the name
// of a skill of the list, with the first such skill. The rest is the message without a leading
// "$<name>" word (then trimmed); with the mention elsewhere, or punctuation glued to it, the whole
// message trimmed.
std::optional<SkillMention> find_skill_mention(std::string_view text, const std::vector<Skill>& skills);

// The text that makes an agent use the skill, trimmed of white space at its end.
std::string skill_invocation_text(Invocation how, const Skill& skill, std::string_view text);

// The skills block of a prompt, one line per skill after the opening sentence; none for no skills.
std::optional<std::string> skills_prompt(const std::vector<Skill>& skills);

}  // namespace morvellan_server::skills
