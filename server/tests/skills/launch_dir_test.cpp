#include "skills/launch_dir.h"

#include <gtest/gtest.h>

#include "folders.h"

namespace morvellan_server::skills {
namespace {

TEST(LaunchDir, UnderTheCacheFolderOnceTheFoldersAreSet) {
    // The folders are set once per process; whichever state this process is in, the answer follows it.
    if (folders().cache.empty()) {
        EXPECT_EQ(launch_dir("claude"), std::nullopt);
    } else {
        EXPECT_EQ(launch_dir("antigravity"), folders().cache / "launch" / "antigravity");
    }
}

}  // namespace
}  // namespace morvellan_server::skills
