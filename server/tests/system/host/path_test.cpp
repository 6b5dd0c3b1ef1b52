#include "system/host/path.h"

#include <gtest/gtest.h>

#include "support/test_dir.h"
#include "system/helpers.h"
#include "system/host/command_path.h"

namespace morvellan_server::system::host {
namespace {

TEST(EffectivePath, TheFirstNonEmptyLoginPathWins) {
    EXPECT_EQ(effective_path({{"PATH", ""}, {"path", "/lower"}, {"PATH", "/a:/b"}, {"PATH", "/later"}}), "/a:/b");
}

TEST(EffectivePath, WithoutALoginPathItIsTheCommandPath) {
    EXPECT_EQ(effective_path(LoginEnv{{"HOME", "/h"}}), command_path());
    EXPECT_EQ(effective_path(LoginEnv{}), command_path());
}

TEST(FindOnPath, SearchesTheGivenPath) {
    const auto dir = morvellan_test::test_dir();
    morvellan_test::write_script(dir / "bin" / "morvellan-tool", "");
    const std::optional<std::string> path = "/nonexistent:" + (dir / "bin").string();
    EXPECT_EQ(find_on_path("morvellan-tool", path), dir / "bin" / "morvellan-tool");
    EXPECT_EQ(find_on_path("morvellan-missing", path), std::nullopt);
    EXPECT_EQ(find_on_path("morvellan-tool", std::nullopt), std::nullopt);
    EXPECT_TRUE(find_on_path_text("sh"));
}

}  // namespace
}  // namespace morvellan_server::system::host
