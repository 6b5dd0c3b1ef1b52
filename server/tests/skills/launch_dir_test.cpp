#include "skills/launch_dir.h"

#include <gtest/gtest.h>

namespace morvellan_server::skills {
namespace {

TEST(LaunchDir, NoneBeforeTheCacheFolderIsSetThenUnderLaunch) {
    set_cache_folder(std::nullopt);
    EXPECT_EQ(launch_dir("claude"), std::nullopt);
    set_cache_folder("/c/morvellan");
    EXPECT_EQ(launch_dir("antigravity"), std::filesystem::path("/c/morvellan/launch/antigravity"));
    set_cache_folder(std::nullopt);
}

}  // namespace
}  // namespace morvellan_server::skills
