#include "skills/mention.h"

#include "utf8/space.h"

namespace morvellan_server::skills {
namespace {

constexpr std::string_view kPromptOpening =
    "Skills: each is a SKILL.md with instructions for one kind of task. When a task matches a skill, read its "
    "SKILL.md first and follow it.";

bool names_skill(std::string_view word, const Skill& skill) {
    const auto name = mentioned_name(word);
    return name && *name == skill.name;
}

}  // namespace

std::optional<SkillMention> find_skill_mention(std::string_view text, const std::vector<Skill>& skills) {
    for (const std::string_view word : utf8::split_at_space(text)) {
        const auto name = mentioned_name(word);
        if (!name) continue;
        for (const Skill& skill : skills) {
            if (skill.name != *name) continue;
            std::string_view rest = utf8::trim_space_start(text);
            const std::size_t cut = 1 + skill.name.size();
            if (rest.starts_with('$') && rest.substr(1).starts_with(skill.name) &&
                (rest.size() == cut || utf8::space_at(rest, cut) > 0))
                rest.remove_prefix(cut);
            return SkillMention{skill, std::string(utf8::trim_space(rest))};
        }
    }
    return std::nullopt;
}

std::string skill_invocation_text(Invocation how, const Skill& skill, std::string_view text) {
    std::string out;
    switch (how) {
        case Invocation::PluginCommand: out = "/claude:" + skill.name + " "; break;
        case Invocation::DollarWord: {
            for (const std::string_view word : utf8::split_at_space(text))
                if (names_skill(word, skill)) return std::string(utf8::trim_space_end(text));
            out = "$" + skill.name + " ";
            break;
        }
        case Invocation::ReadFile:
            out = "Use the " + skill.name + " skill: read " + skill.path + " and follow it.\n\n";
            break;
    }
    out += text;
    out.resize(utf8::trim_space_end(out).size());
    return out;
}

std::optional<std::string> skills_prompt(const std::vector<Skill>& skills) {
    if (skills.empty()) return std::nullopt;
    std::string text(kPromptOpening);
    for (const Skill& skill : skills) {
        text += "\n- " + skill.name + " (" + skill.path + ")";
        if (skill.description) text += ": " + *skill.description;
    }
    return text;
}

}  // namespace morvellan_server::skills
