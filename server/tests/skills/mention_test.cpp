#include "skills/mention.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace morvellan_server::skills {
namespace {

Skill skill(std::string name, std::optional<std::string> description = std::nullopt) {
    return Skill{name, std::move(description), "/home/me/skills/" + name + "/SKILL.md", true};
}

TEST(SkillsMention, WordsThatInvokeASkillAndTheTextHandedOn) {
    const std::vector<Skill> skills = {skill("review"), skill("rev"), skill("review"), skill("tests")};
    struct Row {
        const char* text;
        std::optional<std::string> rest;  // none: no skill invoked
        const char* name = "review";
    };
    const Row rows[] = {
        {"$review fix the tests", "fix the tests"},
        {"  \t$review\n fix the tests \n", "fix the tests"},
        {"$review", ""},
        {"$review\u3000fix it", "fix it"},
        {"\u3000$review\u00a0now\u2003", "now"},
        {"please $review now", "please $review now"},
        {"$review, now", "$review, now"},
        {"$review.", "$review."},
        {"($review)", std::nullopt},
        {"($review) then $review.", "($review) then $review."},
        {"$Review it", std::nullopt},
        {"$reviewer it", std::nullopt},
        {"$rev $review", "$review", "rev"},
        {"a$review b", std::nullopt},
        {"$nothing $tests run", "$nothing $tests run", "tests"},
        {"$tests\xff run", std::nullopt},
        {"", std::nullopt},
    };
    for (const Row& row : rows) {
        const auto found = find_skill_mention(row.text, skills);
        ASSERT_EQ(found.has_value(), row.rest.has_value()) << row.text;
        if (!found) continue;
        EXPECT_EQ(found->skill.name, row.name) << row.text;
        EXPECT_EQ(found->rest, *row.rest) << row.text;
    }
    // Of two skills with one name the first in the list is invoked.
    EXPECT_EQ(find_skill_mention("$review", skills)->skill.path, skills[0].path);
}

TEST(SkillsMention, TheThreeRewrites) {
    const Skill review = skill("review");
    struct Row {
        Invocation how;
        const char* text;
        const char* result;
    };
    const Row rows[] = {
        {Invocation::PluginCommand, "fix it", "/claude:review fix it"},
        {Invocation::PluginCommand, "", "/claude:review"},
        {Invocation::PluginCommand, "fix it \n\t", "/claude:review fix it"},
        {Invocation::DollarWord, "fix it", "$review fix it"},
        {Invocation::DollarWord, "please $review now", "please $review now"},
        {Invocation::DollarWord, "please $review! now ", "please $review! now"},
        {Invocation::DollarWord, "($review) now", "$review ($review) now"},
        {Invocation::DollarWord, "$reviewer", "$review $reviewer"},
        {Invocation::DollarWord, "", "$review"},
        {Invocation::ReadFile, "fix it",
         "Use the review skill: read /home/me/skills/review/SKILL.md and follow it.\n\nfix it"},
        {Invocation::ReadFile, "", "Use the review skill: read /home/me/skills/review/SKILL.md and follow it."},
    };
    for (const Row& row : rows) EXPECT_EQ(skill_invocation_text(row.how, review, row.text), row.result) << row.text;
}

TEST(SkillsMention, PromptBlock) {
    EXPECT_EQ(skills_prompt({}), std::nullopt);
    EXPECT_EQ(skills_prompt({skill("review", "Reviews a change"), skill("tests")}),
              "Skills: each is a SKILL.md with instructions for one kind of task. When a task matches a skill, read "
              "its SKILL.md first and follow it.\n"
              "- review (/home/me/skills/review/SKILL.md): Reviews a change\n"
              "- tests (/home/me/skills/tests/SKILL.md)");
}

}  // namespace
}  // namespace morvellan_server::skills
