#include "provider/mcp/config/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "json/codec.h"
#include "support/log_capture.h"
#include "support/read_file.h"
#include "support/result_assert.h"
#include "support/test_dir.h"
#include "system/helpers.h"

namespace morvellan_server::provider::mcp::config {
namespace {

namespace fs = std::filesystem;
using morvellan_test::read_file;

using morvellan_test::write_file;

std::string names(const ServerList& list) {
    std::string out;
    for (const auto& [name, server] : list) out += "[" + name + "]";
    return out;
}

// Each test runs in its own process, so the set-once folder is this test's.
class McpFiles : public ::testing::Test {
protected:
    void SetUp() override {
        config = morvellan_test::test_dir() / "config";
        set_config_folder(config);
        folder = config / "mcp";
        fs::create_directories(folder);
    }
    fs::path config, folder;
};

TEST(McpFilesUnset, NothingIsReadOrNamedBeforeTheFolderIsKept) {
    // A relative "mcp" would read and write wherever the process happens to run.
    EXPECT_EQ(mcp_dir(), std::nullopt);
    EXPECT_EQ(server_path("files").error(), "No config folder");
    EXPECT_TRUE(load_servers().empty());
}

TEST_F(McpFiles, WhichFilesAreServers) {
    write_file(folder / "a.json", R"({"command":"x"})");
    write_file(folder / "b.c.json", "{}");
    write_file(folder / " spaced .json", "[]");
    write_file(folder / "nothing.json", " null ");
    write_file(folder / ".hidden.json", "{}");
    write_file(folder / ".json", "{}");
    write_file(folder / "a.json.bad", "{}");
    write_file(folder / "a.json.tmp", "{}");
    write_file(folder / "upper.JSON", "{}");
    write_file(folder / "notes.txt", "{}");
    write_file(folder / std::string("bad\xff.json"), "{}");
    fs::create_directory(folder / "dir.json");
    ASSERT_EQ(::mkfifo((folder / "fifo.json").c_str(), 0600), 0);  // must not hang the load
    fs::create_symlink(folder / "gone", folder / "dangling.json");
    const ServerList list = load_servers();
    EXPECT_EQ(names(list), "[ spaced ][a][b.c]");
    EXPECT_EQ(json::to_text(list.at("b.c")), "{}");
}

TEST_F(McpFiles, ALinkIsNeverFollowedNorCopiedAside) {
    morvellan_test::LogCapture log;
    // Outside the folder: a file that is no server (as /etc/shadow is not) and one that is.
    write_file(config / "shadow", "root:$6$secret-hash:19000:0:99999:7:::\n");
    write_file(config / "valid.json", R"({"command":"x"})");
    fs::create_symlink(config / "shadow", folder / "x.json");
    fs::create_symlink(config / "valid.json", folder / "y.json");
    write_file(folder / "own.json", "{}");
    EXPECT_EQ(names(load_servers()), "[own]");
    EXPECT_FALSE(fs::exists(folder / "x.json.bad"));
    EXPECT_FALSE(fs::exists(folder / "y.json.bad"));
    const std::string logged = log.take();
    EXPECT_NE(logged.find("x.json is a symbolic link"), std::string::npos) << logged;
    EXPECT_NE(logged.find("y.json is a symbolic link"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("secret-hash"), std::string::npos) << logged;
}

TEST_F(McpFiles, AFileThatDoesNotParseIsKeptAsideEveryLoad) {
    morvellan_test::LogCapture log;
    write_file(folder / "broken.json", R"({"command":)");
    write_file(folder / "typed.json", R"({"args":"x"})");
    write_file(folder / "ok.json", "{}");
    EXPECT_EQ(names(load_servers()), "[ok]");
    EXPECT_EQ(read_file(folder / "broken.json.bad"), R"({"command":)");
    EXPECT_EQ(read_file(folder / "typed.json.bad"), R"({"args":"x"})");
    EXPECT_TRUE(fs::exists(folder / "broken.json"));
    EXPECT_NE(log.take().find("broken.json"), std::string::npos);
    fs::remove(folder / "broken.json.bad");
    EXPECT_EQ(names(load_servers()), "[ok]");
    EXPECT_TRUE(fs::exists(folder / "broken.json.bad"));
}

TEST_F(McpFiles, ServerPathKeepsToTheRule) {
    MV_ASSERT_OK_AND_ASSIGN(const fs::path path, server_path("files"));
    EXPECT_EQ(path, folder / "files.json");
    EXPECT_EQ(server_path(" x ").value(), folder / " x .json");
    for (std::string_view name : {"", "  ", ".x", " .x", "../x", "a/b", "a\\b", "c:", "*", "?", "\"", "<", ">", "|"}) {
        EXPECT_FALSE(valid_server_name(name)) << name;
        EXPECT_EQ(server_path(name).error(), kServerNameRule) << name;
    }
    EXPECT_FALSE(valid_server_name(std::string_view("a\0b", 3)));
    EXPECT_TRUE(valid_server_name("a.b"));
    EXPECT_TRUE(valid_server_name("é"));
    EXPECT_EQ(secrets_key("files"), "mcp/files");
}

std::map<std::string, std::string> stored;
std::optional<std::string> read_stored(std::string_view key) {
    stored["read " + std::string(key)] = "";
    auto it = stored.find(std::string(key));
    if (it == stored.end()) return std::nullopt;
    return it->second;
}

TEST(McpLaunchCopy, SecretsFillOnlyTheEmptyValues) {
    McpServer s;
    s.command = "x";
    s.env = {{"HAND", "typed"}, {"KEY", ""}, {"NONE", ""}};
    s.headers = {{"Authorization", ""}};
    s.disabledTools = {"t"};
    s.share = true;
    stored = {
        {"mcp/srv", R"({"env":{"KEY":"secret","EXTRA":"x","HAND":"other"},"headers":{"Authorization":"Bearer k"}})"}};
    const McpServer copy = launch_copy("srv", s, read_stored);
    EXPECT_EQ(
        json::to_text(copy),
        R"({"command":"x","env":{"HAND":"typed","KEY":"secret","NONE":""},"headers":{"Authorization":"Bearer k"}})");

    // Nothing empty: the store is not asked.
    McpServer full;
    full.env = {{"K", "v"}};
    stored = {};
    launch_copy("full", full, read_stored);
    EXPECT_FALSE(stored.contains("read mcp/full"));

    // A stored text that does not read leaves the values empty; so does none at all.
    stored = {{"mcp/srv", "not json"}};
    EXPECT_EQ(launch_copy("srv", s, read_stored).env.at("KEY"), "");
    stored = {};
    EXPECT_EQ(launch_copy("srv", s, read_stored).headers.at("Authorization"), "");
}

TEST(McpLaunchCopy, OnlyDisabledToolsAndShareDifferFromTheRecord) {
    McpServer s;
    s.url = "http://h";
    s.disabledTools = {"a"};
    s.share = true;
    McpServer other = s;
    other.disabledTools = {"b"};
    other.share = false;
    EXPECT_EQ(launch_copy("n", s, nullptr), launch_copy("n", other, nullptr));
}

TEST_F(McpFiles, EnabledAndSharedServers) {
    write_file(folder / "a.json", R"({"command":"a","share":true})");
    write_file(folder / "b.json", R"({"command":"b","share":true,"disabled":true})");
    write_file(folder / "c.json", R"({"url":"http://c","share":true})");
    write_file(folder / "d.json", R"({"command":"d","disabledTools":["t"]})");
    const ServerList list = load_servers();
    std::string enabled, shared;
    for (const auto& [name, copy] : enabled_servers(list)) enabled += name + json::to_text(copy);
    for (const auto& [name, copy] : shared_servers(list)) shared += name + json::to_text(copy);
    EXPECT_EQ(enabled, R"(a{"command":"a"}c{"url":"http://c"}d{"command":"d"})");
    EXPECT_EQ(shared, R"(a{"command":"a"})");
}

}  // namespace
}  // namespace morvellan_server::provider::mcp::config
