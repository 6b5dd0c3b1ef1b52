#include "skills/prepare.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/result_assert.h"
#include "support/test_dir.h"

namespace morvellan_server::skills {
namespace {

namespace fs = std::filesystem;

TEST(PrepareLaunchSkills, MakesTheFolderAndItsSkillsFolder) {
    const fs::path dir = morvellan_test::test_dir() / "cache" / "launch" / "claude";
    MV_ASSERT_OK_AND_ASSIGN(const fs::path made, prepare_launch_skills_in(settings::Settings{}, dir));
    EXPECT_EQ(made, dir);
    EXPECT_TRUE(fs::is_directory(dir / "skills"));
    EXPECT_TRUE(prepare_launch_skills_in(settings::Settings{}, dir));
}

TEST(PrepareLaunchSkills, FailsWhereAFileStands) {
    const fs::path dir = morvellan_test::test_dir() / "claude";
    std::ofstream(dir) << "x";
    EXPECT_FALSE(prepare_launch_skills_in(settings::Settings{}, dir));
}

}  // namespace
}  // namespace morvellan_server::skills
