#include "system/host/home.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "support/scoped_env.h"

namespace morvellan_server::system::host {
namespace {

TEST(HomeFolder, AbsoluteHomeElseThePasswdEntry) {
    const passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    const std::optional<std::filesystem::path> passwd_home =
        entry->pw_dir[0] == '/' ? std::optional<std::filesystem::path>(entry->pw_dir) : std::nullopt;
    struct Case {
        std::optional<std::string> home;
        std::optional<std::filesystem::path> expected;
    } cases[] = {
        {"/srv/someone", "/srv/someone"},
        {std::nullopt, passwd_home},
        {"", passwd_home},
        {"relative/home", passwd_home},
    };
    for (const Case& c : cases) {
        morvellan_test::ScopedEnv home("HOME", c.home);
        EXPECT_EQ(home_folder(), c.expected) << c.home.value_or("(unset)");
    }
}

}  // namespace
}  // namespace morvellan_server::system::host
