#include "permissions/tilde_path.h"

#include <gtest/gtest.h>

#include <string>

#include "support/scoped_env.h"

namespace morvellan_server::permissions {
namespace {

struct TildeCase {
    std::string path;
    std::string home;
    std::string expected;
};

TEST(TildePath, ReplacesOnlyAWholeLeadingHomeFolder) {
    const TildeCase cases[] = {
        {"/home/ann", "/home/ann", "~"},
        {"/home/ann/", "/home/ann", "~/"},
        {"/home/ann/.local/bin/claude", "/home/ann", "~/.local/bin/claude"},
        {"/home/ann/x", "/home/ann/", "~/x"},
        {"/home/ann2/x", "/home/ann", "/home/ann2/x"},
        {"/usr/bin/codex", "/home/ann", "/usr/bin/codex"},
        {"x/home/ann/y", "/home/ann", "x/home/ann/y"},
        {"/home/ann/x", "", "/home/ann/x"},
        {"/home/ann/x", "home/ann", "/home/ann/x"},
        {"/usr/bin", "/", "/usr/bin"},
        {"", "/home/ann", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tilde_path(c.path, c.home), c.expected) << c.path << " with home " << c.home;
    }
}

TEST(TildePath, ReadsHome) {
    morvellan_test::ScopedEnv home("HOME", "/srv/me");
    EXPECT_EQ(tilde_path("/srv/me/bin/agy"), "~/bin/agy");
    morvellan_test::ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_EQ(tilde_path("/srv/me/bin/agy"), "/srv/me/bin/agy");
}

}  // namespace
}  // namespace morvellan_server::permissions
