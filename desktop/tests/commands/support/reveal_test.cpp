#include "commands/support/reveal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/result_assert.h"
#include "support/scoped_env.h"
#include "support/test_dir.h"
#include "system/helpers.h"

namespace morvellan::commands::support {
namespace {

namespace fs = std::filesystem;
using morvellan_test::read_file;
using morvellan_test::test_dir;
using morvellan_test::write_file;
using morvellan_test::write_script;

TEST(Reveal, FileUriEncodesEveryByteThatCouldSplitTheArgument) {
    const struct {
        std::string path;
        std::string uri;
    } cases[] = {
        {"/home/a/b.txt", "file:///home/a/b.txt"},
        {"/tmp/a b,c'd\"e", "file:///tmp/a%20b%2Cc%27d%22e"},
        {"/x/100%/y", "file:///x/100%25/y"},
        {"/x/caf\xc3\xa9/\xff", "file:///x/caf%C3%A9/%FF"},
        {"/x/a:b;c=d&e", "file:///x/a%3Ab%3Bc%3Dd%26e"},
    };
    for (const auto& c : cases) EXPECT_EQ(file_uri(c.path), c.uri) << c.path;
}

// No session bus answers here, so the file manager is never asked and the folder is opened.
TEST(Reveal, WithoutAFileManagerTheFolderIsOpened) {
    const fs::path bin = test_dir() / "bin";
    const fs::path seen = test_dir() / "opened";
    write_script(bin / "xdg-open", "printf '%s\\n' \"$@\" > '" + seen.string() + "'\n");
    const fs::path file = test_dir() / "a, b" / "c.log";
    write_file(file, "x");
    morvellan_test::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
    morvellan_test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (test_dir() / "no-bus").string());
    MV_ASSERT_OK(reveal_path(file));
    EXPECT_EQ(read_file(seen), (test_dir() / "a, b").string() + "\n");
}

TEST(Reveal, AnOpenerThatFailsIsTheError) {
    const fs::path bin = test_dir() / "bin";
    write_script(bin / "xdg-open", "exit 4\n");
    morvellan_test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (test_dir() / "no-bus").string());
    {
        morvellan_test::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
        const auto r = reveal_path(test_dir() / "f");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Could not open " + test_dir().string() + ": xdg-open exited with code 4");
    }
    {
        morvellan_test::ScopedEnv path("PATH", (test_dir() / "empty").string());
        const auto r = reveal_path(test_dir() / "f");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().rfind("Could not open " + test_dir().string() + ": ", 0), 0u) << r.error();
    }
}

}  // namespace
}  // namespace morvellan::commands::support
