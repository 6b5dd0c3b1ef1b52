#include "skills/prepare.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "skills/tree.h"
#include "support/log_capture.h"
#include "support/result_assert.h"
#include "support/test_dir.h"
#include "system/fs/forked.h"
#include "system/helpers.h"

namespace morvellan_server::skills {
namespace {

namespace fs = std::filesystem;
using morvellan_test::test_dir;
using morvellan_test::write_file;

TEST(PrepareLaunchSkills, MakesTheFolderAndItsSkillsFolder) {
    const fs::path dir = morvellan_test::test_dir() / "cache" / "launch" / "claude";
    settings::Settings settings;
    settings.skillsDir = (test_dir() / "no-skills").string();
    MV_ASSERT_OK_AND_ASSIGN(const fs::path made, prepare_launch_skills_in(settings, dir));
    EXPECT_EQ(made, dir);
    EXPECT_TRUE(fs::is_directory(dir / "skills"));
    EXPECT_TRUE(prepare_launch_skills_in(settings, dir));
}

TEST(PrepareLaunchSkills, FailsWhereAFileStands) {
    const fs::path dir = morvellan_test::test_dir() / "claude";
    std::ofstream(dir) << "x";
    EXPECT_FALSE(prepare_launch_skills_in(settings::Settings{}, dir));
}

class SkillsPrepare : public ::testing::Test {
protected:
    void SetUp() override {
        settings.skillsDir = skills.string();
        write_file(skills / "review-folder/SKILL.md", "---\nname: review\n---\nReview it.\n");
        write_file(skills / "review-folder/check.sh", "#!/bin/sh\n");
        ::chmod((skills / "review-folder/check.sh").c_str(), 0755);
        write_file(skills / "tests/SKILL.md", "---\nname: tests\n---\n");
        write_file(skills / "off/SKILL.md", "---\nname: off\n---\n");
        write_file(skills / "not-a-skill/readme", "no SKILL.md");
        settings.disabledSkills = {"off"};
    }
    // What the copy folder must hold: the enabled skills' folders, exactly.
    std::map<std::string, std::string> expected() const {
        std::map<std::string, std::string> out;
        for (const char* name : {"review-folder", "tests"}) {
            out[name] = "folder";
            for (const auto& [rel, what] : tree_of(skills / name)) out[std::string(name) + "/" + rel] = what;
        }
        return out;
    }

    fs::path skills = test_dir() / "skills";
    fs::path launch = test_dir() / "cache/launch/codex";
    settings::Settings settings;
};

TEST_F(SkillsPrepare, CopiesTheEnabledSkillsAndRemovesTheRest) {
    write_file(launch / "skills/off/SKILL.md", "copied while it was on");
    write_file(launch / "skills/old-skill/SKILL.md", "a skill since deleted");
    write_file(launch / "skills/1f0c.part", "stale");
    MV_ASSERT_OK_AND_ASSIGN(const fs::path made, prepare_launch_skills_in(settings, launch));
    EXPECT_EQ(made, launch);
    EXPECT_EQ(tree_of(launch / "skills"), expected());
}

TEST_F(SkillsPrepare, EightAtOnceLeaveOneWholeCopy) {
    for (int i = 0; i < 40; ++i)
        write_file(skills / "tests" / ("f" + std::to_string(i)), std::string(20000, 'a' + i % 26));
    morvellan_test::LogCapture log;
    for (int round = 0; round < 4; ++round) {
        fs::remove_all(launch);
        std::atomic<int> ready = 0;
        std::atomic<int> failed = 0;
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&] {
                ready.fetch_add(1);
                while (ready.load() < 8) std::this_thread::yield();
                if (!prepare_launch_skills_in(settings, launch)) failed.fetch_add(1);
            });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(failed.load(), 0);
        EXPECT_EQ(tree_of(launch / "skills"), expected()) << "round " << round;
    }
    EXPECT_EQ(log.text().find("failed to copy"), std::string::npos) << log.text();
}

TEST_F(SkillsPrepare, KilledAtARandomMomentThenRunAgainGivesAnExactMirror) {
    for (int i = 0; i < 200; ++i) write_file(skills / "tests" / ("f" + std::to_string(i)), std::string(50000, 'x'));
    std::mt19937 random(std::random_device{}());
    for (int round = 0; round < 3; ++round) {
        const pid_t child = morvellan_test::fork_child([&] {
            for (int i = 0;; ++i) {
                fs::remove_all(launch / "skills/tests");
                (void)prepare_launch_skills_in(settings, launch);
            }
        });
        ASSERT_GT(child, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 200000));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        MV_ASSERT_OK(prepare_launch_skills_in(settings, launch));
        EXPECT_EQ(tree_of(launch / "skills"), expected()) << "round " << round;
    }
}

}  // namespace
}  // namespace morvellan_server::skills
