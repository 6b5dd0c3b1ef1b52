#include "folders.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/scoped_env.h"

namespace morvellan_server {
namespace {

using morvellan_test::ScopedEnv;

TEST(Folders, DerivedFromTheThreeBases) {
    struct Case {
        const char *roaming, *data, *cache;
        const char *config_out, *data_out, *cache_out;
    };
    const Case cases[] = {
        {"/r", "/l", "/c", "/r/morvellan", "/l/morvellan", "/c/morvellan"},
        // One folder for roaming and local data: data moves under config, the cache under data.
        {"/same", "/same", "/same", "/same/morvellan", "/same/morvellan/data", "/same/morvellan/data/cache"},
        // Compared as paths, not texts.
        {"/a/b/", "/a/./b", "/x", "/a/b/morvellan", "/a/b/morvellan/data", "/x/morvellan"},
        {"/r", "/l", "/l", "/r/morvellan", "/l/morvellan", "/l/morvellan/cache"},
    };
    for (const Case& c : cases) {
        const Folders f = Folders::create(c.roaming, c.data, c.cache);
        EXPECT_TRUE(same_path(f.config, c.config_out)) << f.config;
        EXPECT_TRUE(same_path(f.data, c.data_out)) << f.data;
        EXPECT_TRUE(same_path(f.cache, c.cache_out)) << f.cache;
        EXPECT_EQ(f.state, f.data);
        EXPECT_EQ(f.logs, f.data / "logs");
    }
}

TEST(Folders, BasesFromXdgWithRelativeValuesIgnored) {
    ScopedEnv home("HOME", "/home/u");
    {
        ScopedEnv config("XDG_CONFIG_HOME", "/x/config");
        ScopedEnv data("XDG_DATA_HOME", "relative/data");
        ScopedEnv cache("XDG_CACHE_HOME", std::nullopt);
        const BaseFolders b = base_folders();
        EXPECT_EQ(b.roaming, "/x/config");
        EXPECT_EQ(b.data, "/home/u/.local/share");
        EXPECT_EQ(b.cache, "/home/u/.cache");
        EXPECT_EQ(app_local_data_dir(), "/home/u/.local/share/dev.morvellan.ade");
        EXPECT_EQ(old_app_config_dir(), "/x/config/dev.morvellan.ade");
        EXPECT_EQ(default_folders().data, "/home/u/.local/share/morvellan");
    }
    {
        ScopedEnv config("XDG_CONFIG_HOME", "");
        ScopedEnv relative_home("HOME", "home");
        EXPECT_EQ(base_folders().roaming, "");
    }
}

// The cell is process-wide, so one test sees it read before it is set: the empty paths stay.
TEST(Folders, TheCellReadBeforeItIsSetStaysEmpty) {
    EXPECT_EQ(folders().data, "");
    EXPECT_FALSE(set_folders(Folders::create("/r", "/l", "/c")));
    EXPECT_EQ(folders().config, "");
}

}  // namespace
}  // namespace morvellan_server
