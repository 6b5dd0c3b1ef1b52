#include "skills/skill.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/test_dir.h"
#include "system/helpers.h"

namespace morvellan_server::skills {
namespace {

namespace fs = std::filesystem;
using morvellan_test::test_dir;

using morvellan_test::write_file;

TEST(ReadSkillsDirFrontMatter, Values) {
    struct Row {
        const char* what;
        std::string text;
        const char* key;
        std::optional<std::string> value;
    };
    const Row rows[] = {
        {"plain", "---\nname: review\n---\nbody", "name", "review"},
        {"trimmed", "---\nname: \t review  \r\n---\n", "name", "review"},
        {"quotes of any mix", "---\nname: \"'review'\"\n---\n", "name", "review"},
        {"quotes alone", "---\nname: \"''\"\n---\n", "name", std::nullopt},
        {"inner quotes stay", "---\nname: it's \"x\"\n---\n", "name", "it's \"x"},
        {"folded block", "---\ndescription: >-\n  one two\n\tthree\n\nfour: x\n---\n", "description", "one two three"},
        {"block ends at an unindented line", "---\ndescription: |\n  a\nb\n  c\n---\n", "description", "a"},
        {"empty value folds", "---\ndescription:\n  a\n  b\n---\n", "description", "a b"},
        {"empty block", "---\ndescription: >\nname: x\n---\n", "description", std::nullopt},
        {"block keeps quotes", "---\ndescription: |-\n  \"q\"\n---\n", "description", "\"q\""},
        {"no closing fence runs to the end", "---\nname: open", "name", "open"},
        {"four hyphens close", "---\n----\nname: after\n", "name", std::nullopt},
        {"byte order mark", "\xEF\xBB\xBF---\nname: x\n---\n", "name", std::nullopt},
        {"leading blank line", "\n---\nname: x\n---\n", "name", std::nullopt},
        {"indented key", "---\ndescription: >\n  name: inner\n---\n", "name", std::nullopt},
        {"blank before the colon", "---\nname : x\n---\n", "name", std::nullopt},
        {"longer word", "---\nnames: x\n---\n", "name", std::nullopt},
        {"case matters", "---\nName: x\n---\n", "name", std::nullopt},
        {"the first line decides", "---\nname: one\nname: two\n---\n", "name", "one"},
        {"first line after the fence", "---name: glued\n---\n", "name", "glued"},
        {"a later fence is body", "---\nname: a\n---\nname: b\n", "name", "a"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(front_matter_value(row.text, row.key), row.value) << row.what;
    }
}

TEST(ReadSkillsDirMention, NamesOfDollarWords) {
    EXPECT_EQ(mentioned_name("$review"), "review");
    EXPECT_EQ(mentioned_name("$review)."), "review");
    EXPECT_EQ(mentioned_name("$review!,.;?:)"), "review");
    EXPECT_EQ(mentioned_name("$)))"), "");
    EXPECT_EQ(mentioned_name("$"), "");
    EXPECT_EQ(mentioned_name("$re.view"), "re.view");
    EXPECT_EQ(mentioned_name("($review)"), std::nullopt);
    EXPECT_EQ(mentioned_name("review"), std::nullopt);
}

class ReadSkillsDir : public ::testing::Test {
protected:
    fs::path dir = test_dir() / "skills";
};

TEST_F(ReadSkillsDir, NamesDescriptionsPathsAndOrder) {
    write_file(dir / "zeta/SKILL.md", "---\nname: review\ndescription: Reviews code\n---\nbody");
    write_file(dir / "alpha/SKILL.md", "no front matter");
    write_file(dir / "rev/SKILL.md", "---\nname: rev\n---\n");
    write_file(dir / "plain-file", "not a folder");
    fs::create_directories(dir / "empty");
    const auto skills = read_skills_dir(dir);
    ASSERT_EQ(skills.size(), 3u);
    EXPECT_EQ(skills[0], (Skill{"alpha", std::nullopt, fs::canonical(dir / "alpha/SKILL.md").string(), true}));
    // A name that is a prefix of another sorts first.
    EXPECT_EQ(skills[1].name, "rev");
    EXPECT_EQ(skills[2], (Skill{"review", "Reviews code", fs::canonical(dir / "zeta/SKILL.md").string(), true}));
}

TEST_F(ReadSkillsDir, EqualNamesKeepTheListingOrder) {
    for (const char* folder : {"a", "b", "c", "d"}) write_file(dir / folder / "SKILL.md", "---\nname: same\n---\n");
    std::vector<std::string> listed;
    for (const auto& entry : fs::directory_iterator(dir))
        listed.push_back(fs::canonical(entry.path() / "SKILL.md").string());
    std::vector<std::string> read;
    for (const auto& skill : read_skills_dir(dir)) read.push_back(skill.path);
    EXPECT_EQ(read, listed);
}

TEST_F(ReadSkillsDir, LinksAreFollowedAndPathsResolved) {
    const fs::path outside = test_dir() / "outside";
    write_file(outside / "real/SKILL.md", "---\nname: linked\n---\n");
    write_file(outside / "file.md", "---\nname: filelinked\n---\n");
    fs::create_directories(dir / "via-file");
    fs::create_directory_symlink(outside / "real", dir / "via-folder");
    fs::create_symlink(outside / "file.md", dir / "via-file/SKILL.md");
    fs::create_symlink(outside / "missing", dir / "dangling");
    const auto skills = read_skills_dir(dir);
    ASSERT_EQ(skills.size(), 2u);
    EXPECT_EQ(skills[0].name, "filelinked");
    EXPECT_EQ(skills[0].path, fs::canonical(outside / "file.md").string());
    EXPECT_EQ(skills[1].name, "linked");
    EXPECT_EQ(skills[1].path, fs::canonical(outside / "real/SKILL.md").string());
    // A linked skills folder is listed through its link.
    fs::create_directory_symlink(dir, test_dir() / "link-to-skills");
    EXPECT_EQ(read_skills_dir(test_dir() / "link-to-skills"), skills);
}

TEST_F(ReadSkillsDir, FoldersThatCannotBeListedGiveNone) {
    write_file(test_dir() / "plain", "x");
    fs::create_symlink(test_dir() / "nowhere", test_dir() / "dangling");
    fs::create_symlink(test_dir() / "plain", test_dir() / "to-plain");
    for (const char* name : {"missing", "plain", "dangling", "to-plain"}) {
        EXPECT_TRUE(read_skills_dir(test_dir() / name).empty()) << name;
    }
}

TEST_F(ReadSkillsDir, UnreadableSkillFilesAreSkipped) {
    write_file(dir / "ok/SKILL.md", "---\nname: ok\n---\n");
    write_file(dir / "bad-bytes/SKILL.md", "---\nname: bad\xff\n---\n");
    fs::create_directories(dir / "folder-as-file/SKILL.md");
    fs::create_directories(dir / "fifo");
    ASSERT_EQ(::mkfifo((dir / "fifo/SKILL.md").c_str(), 0600), 0);
    write_file(dir / "huge/SKILL.md", std::string(kSkillFileMaxBytes + 1, 'x'));
    const auto skills = read_skills_dir(dir);
    ASSERT_EQ(skills.size(), 1u);
    EXPECT_EQ(skills[0].name, "ok");
}

TEST_F(ReadSkillsDir, AFolderNameThatIsNotUtf8IsShownWithReplacements) {
    write_file(dir / "bad\xffname/SKILL.md", "body");
    const auto skills = read_skills_dir(dir);
    ASSERT_EQ(skills.size(), 1u);
    EXPECT_EQ(skills[0].name, "bad\xEF\xBF\xBDname");
    EXPECT_EQ(skills[0].path, (fs::canonical(dir) / "bad\xEF\xBF\xBDname/SKILL.md").string());
}

}  // namespace
}  // namespace morvellan_server::skills
