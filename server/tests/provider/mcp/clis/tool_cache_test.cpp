#include "provider/mcp/clis/tool_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "folders.h"
#include "json/codec.h"
#include "support/fifo_guard.h"
#include "support/own_process.h"
#include "support/test_dir.h"
#include "system/helpers.h"

namespace morvellan_server::provider::mcp::clis {
namespace {

namespace fs = std::filesystem;
using morvellan_test::read_file;
using morvellan_test::test_dir;
using morvellan_test::write_file;

void use_test_folders() {
    ASSERT_TRUE(set_folders(Folders::create(test_dir() / "config", test_dir() / "data", test_dir() / "cache")));
}

std::string loaded_text() { return tool_cache_text(load_tool_cache()); }

TEST(CliMcpToolCache, WhatTheFileLoadsAs) {
    MV_IN_OWN_PROCESS();
    use_test_folders();
    const fs::path file = *tool_cache_path();
    EXPECT_EQ(file, folders().cache / "mcp-cli-tools.json");
    const std::string good = R"({"00aa":[{"name":"a","description":"d"},["b","e"]],"11bb":[]})";
    const struct {
        const char* name;
        std::string text;
        std::string loaded;
    } cases[] = {
        {"whole", good, R"({"00aa":[{"name":"a","description":"d"},{"name":"b","description":"e"}],"11bb":[]})"},
        {"blank after the object", good + " \t\r\n",
         R"({"00aa":[{"name":"a","description":"d"},{"name":"b","description":"e"}],"11bb":[]})"},
        {"trailing comma", R"({"00aa":[{"name":"a","description":"d"}],})", "{}"},
        {"text after the object", good + " x", "{}"},
        {"a second object", good + good, "{}"},
        {"one bad list", R"({"00aa":[{"name":"a","description":"d"}],"11bb":[{"name":"b"}]})", "{}"},
        {"not an object", "[]", "{}"},
        {"not UTF-8", "{\"\xff\":[]}", "{}"},
        {"empty", "", "{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(file, c.text);
        EXPECT_EQ(loaded_text(), c.loaded);
    }
    fs::remove(file);
    EXPECT_EQ(loaded_text(), "{}");
    // A folder in the file's place reads as nothing too.
    fs::create_directories(file);
    EXPECT_EQ(loaded_text(), "{}");
}

// Nobody writes to a FIFO in the file's place: waiting for a writer would hold the cache lock, and
// every listing behind it, for good.
TEST(CliMcpToolCache, AFifoInTheFilesPlaceLoadsAsNothingAtOnce) {
    MV_IN_OWN_PROCESS();
    use_test_folders();
    forget_tool_cache();
    const fs::path file = *tool_cache_path();
    fs::create_directories(file.parent_path());
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    bool empty = false;
    EXPECT_TRUE(morvellan_test::returns_despite_fifo(file, [&] { empty = lock_tool_cache().cache.empty(); }));
    EXPECT_TRUE(empty);
    forget_tool_cache();
}

TEST(CliMcpToolCache, OnlyToolsEntriesAreSavedAndAFailedWriteIsIgnored) {
    MV_IN_OWN_PROCESS();
    use_test_folders();
    {
        ToolCacheGuard guard = lock_tool_cache();
        EXPECT_TRUE(guard.cache.empty());
        guard.cache["0001"] = std::vector<ToolInfo>{{"t", "\"quoted\"\n"}};
        guard.cache["0002"] = ProbeRunning{};
        guard.cache["0003"] = ProbeFailed{"no start"};
        guard.cache["0004"] = std::vector<ToolInfo>{};
        save_tool_cache(guard);
    }
    const std::string saved = read_file(*tool_cache_path());
    EXPECT_EQ(saved, R"({"0001":[{"name":"t","description":"\"quoted\"\n"}],"0004":[]})");
    // As after a restart: the file comes back as tools entries.
    forget_tool_cache();
    {
        ToolCacheGuard guard = lock_tool_cache();
        ASSERT_EQ(guard.cache.size(), 2u);
        EXPECT_EQ(guard.cache.at("0001"), ToolCacheEntry(std::vector<ToolInfo>{{"t", "\"quoted\"\n"}}));
        // A cache folder that cannot be made: the write fails quietly, the memory keeps the entry.
        fs::remove_all(folders().cache);
        write_file(folders().cache, "a file where the folder goes");
        guard.cache["0005"] = std::vector<ToolInfo>{{"u", ""}};
        save_tool_cache(guard);
        EXPECT_EQ(guard.cache.size(), 3u);
    }
    EXPECT_EQ(read_file(folders().cache), "a file where the folder goes");
}

TEST(CliMcpToolCache, NoFileWithoutACacheFolder) {
    MV_IN_OWN_PROCESS();
    // The folders were never set: the name alone would land in the working folder.
    EXPECT_EQ(tool_cache_path(), std::nullopt);
    const fs::path here = fs::current_path() / "mcp-cli-tools.json";
    const bool was_there = fs::exists(here);
    {
        ToolCacheGuard guard = lock_tool_cache();
        guard.cache["0001"] = std::vector<ToolInfo>{};
        save_tool_cache(guard);
    }
    EXPECT_EQ(fs::exists(here), was_there);
}

}  // namespace
}  // namespace morvellan_server::provider::mcp::clis
