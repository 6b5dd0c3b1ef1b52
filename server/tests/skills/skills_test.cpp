#include "skills/skills.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_dir.h"
#include "system/helpers.h"

namespace morvellan_server::skills {
namespace {

namespace fs = std::filesystem;
using morvellan_test::test_dir;
using morvellan_test::write_file;

TEST(SkillsLoad, FolderFromTheSettingsAndDisabledNamesByTheirBytes) {
    const fs::path dir = test_dir() / "my skills";
    write_file(dir / "a/SKILL.md", "---\nname: Review\n---\n");
    write_file(dir / "b/SKILL.md", "---\nname: review\n---\n");
    write_file(dir / "c/SKILL.md", "---\nname: tests\n---\n");
    settings::Settings settings;
    settings.skillsDir = " \t" + dir.string() + "\u3000\n";
    settings.disabledSkills = {"review", "tests ", "nothing"};
    EXPECT_EQ(skills_dir(settings), dir);

    const auto skills = load_skills(settings);
    std::vector<std::pair<std::string, bool>> seen;
    for (const auto& skill : skills) seen.emplace_back(skill.name, skill.enabled);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"Review", true}, {"review", false}, {"tests", true}}));

    std::vector<std::string> kept;
    for (const auto& skill : keep_enabled(skills)) kept.push_back(skill.name);
    EXPECT_EQ(kept, (std::vector<std::string>{"Review", "tests"}));

    for (const char* blank : {"", " ", "\t\u3000"}) {
        settings.skillsDir = blank;
        EXPECT_EQ(skills_dir(settings), default_skills_dir()) << '"' << blank << '"';
    }
    settings.skillsDir.reset();
    EXPECT_EQ(skills_dir(settings), default_skills_dir());
}

}  // namespace
}  // namespace morvellan_server::skills
