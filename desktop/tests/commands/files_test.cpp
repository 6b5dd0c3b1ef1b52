#include "commands/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_table/calls.h"
#include "command_table/table.h"
#include "commands/command_server.h"
#include "server.h"
#include "shell/asset_scope.h"
#include "support/read_file.h"
#include "support/result_assert.h"
#include "support/test_dir.h"
#include "system/helpers.h"
#include "threads/ops.h"

namespace morvellan::commands {
namespace {

namespace fs = std::filesystem;
namespace ms = morvellan_server;
using command_table::Answer;
using command_table::quoted;
using morvellan_test::write_file;

class FileCommands : public CommandGroupTest {
protected:
    void SetUp() override {
        state_->manage(scope_);
        ASSERT_NO_FATAL_FAILURE(serve(register_file_commands));
        root_ = morvellan_test::test_dir() / "project";
        fs::create_directories(root_);
        auto added = ms::threads::ops::add_project(*server_, root_.string());
        MV_ASSERT_OK(added);
        project_ = added->id;
    }
    Answer task(const std::string& command, nlohmann::json args) {
        args["projectId"] = project_;
        return call_awaited(table_, command, args.dump(), state_);
    }
    Answer now(const std::string& command, const nlohmann::json& args) {
        return call_at_once(table_, command, args.dump(), state_);
    }

    std::shared_ptr<shell::AssetScope> scope_ = std::make_shared<shell::AssetScope>();
    fs::path root_;
    std::string project_;
};

TEST_F(FileCommands, ReadFileTextsAndRefusals) {
    const std::size_t limit = 2u * 1024 * 1024;
    write_file(root_ / "exact.txt", std::string(limit, 'a'));
    write_file(root_ / "over.txt", std::string(limit + 1, 'a'));
    write_file(root_ / "empty.txt", "");
    write_file(root_ / "utf16.txt", std::string("h\0i\0", 4));
    write_file(root_ / "latin1.txt", "caf\xe9 ok");
    write_file(root_ / "late-nul.txt", std::string(limit - 1, 'a') + '\0');
    fs::create_directories(root_ / "dir");
    write_file(root_.parent_path() / "outside.txt", "secret\n");
    fs::create_symlink(root_.parent_path() / "outside.txt", root_ / "out-link");
    ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
    struct Row {
        std::string path;
        bool resolved;
        std::string json;
    };
    const Row rows[] = {
        {"empty.txt", true, quoted("")},
        {"latin1.txt", true, quoted("caf\xef\xbf\xbd ok")},
        {"over.txt", false, quoted("File is larger than 2 MB")},
        {"utf16.txt", false, quoted("Binary file")},
        {"late-nul.txt", false, quoted("Binary file")},
        {"dir", false, quoted("dir is not a file")},
        {"fifo", false, quoted("fifo is not a file")},
        {"../outside.txt", false, quoted("Path is outside the project")},
        {"out-link", false, quoted("Path is outside the project")},
        {"nope.txt", false, quoted("nope.txt: No such file or directory (os error 2)")},
    };
    for (const Row& row : rows) {
        const Answer a = task("read_file", {{"path", row.path}});
        EXPECT_EQ(a.resolved, row.resolved) << row.path;
        EXPECT_EQ(a.json, row.json) << row.path;
    }
    const Answer exact = task("read_file", {{"path", "exact.txt"}});
    EXPECT_TRUE(exact.resolved);
    EXPECT_EQ(exact.json.size(), limit + 2);
    EXPECT_EQ(call_awaited(table_, "read_file", R"({"projectId":"nope","path":"a"})", state_).json,
              quoted("unknown project nope"));
}

TEST_F(FileCommands, MissingFilesInOrderWithADanglingLinkPresent) {
    write_file(root_ / "here.txt", "h");
    fs::create_symlink(root_ / "nowhere", root_ / "dangling");
    EXPECT_EQ(task("missing_files", {{"paths", nlohmann::json::array()}}).json, "[]");
    EXPECT_EQ(task("missing_files", {{"paths", {"here.txt", "gone", "dangling", "gone", "/no/such/abs"}}}).json,
              R"(["gone","gone","/no/such/abs"])");
}

TEST_F(FileCommands, FileMediaKindsSizesAndTheFirstFifty) {
    write_file(root_ / "pic.PNG", std::string(3000, 'p'));
    write_file(root_ / "huge.png", std::string(20u * 1024 * 1024 + 1, 'p'));
    write_file(root_ / "Cargo.lock", "l");
    write_file(root_ / "Makefile", "m");
    write_file(root_ / ".hidden", "h");
    write_file(root_ / ".git" / "x.rs", "r");
    fs::create_directories(root_ / "folder.png");
    write_file(root_.parent_path() / "elsewhere.png", "e");
    fs::create_symlink(root_.parent_path() / "elsewhere.png", root_ / "leaving.png");
    const std::vector<std::string> paths = {
        "pic.PNG",  "huge.png", "Cargo.lock",       "Makefile",  ".hidden",        ".git/x.rs",   "folder.png",
        "gone.png", "gone.xyz", "../elsewhere.png", "./pic.PNG", "/etc/hosts.png", "leaving.png",
    };
    const Answer a = task("file_media", {{"paths", paths}});
    ASSERT_TRUE(a.resolved) << a.json;
    const auto got = nlohmann::json::parse(a.json);
    ASSERT_EQ(got.size(), paths.size());
    struct Want {
        std::uint64_t size;
        std::string kind;
    };
    const Want want[] = {
        {3000, "image"}, {20u * 1024 * 1024 + 1, "other"},
        {1, "text"},     {1, "other"},
        {1, "other"},    {0, "other"},
        {0, "other"},    {0, "image"},
        {0, "other"},    {0, "other"},
        {0, "other"},    {0, "other"},
        {0, "other"},
    };
    for (std::size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        EXPECT_EQ(got[i]["path"], paths[i]);
        EXPECT_EQ(got[i]["size"], want[i].size);
        EXPECT_EQ(got[i]["kind"], want[i].kind);
        EXPECT_EQ(got[i]["absolute"], paths[i].starts_with("/") ? paths[i] : (root_ / paths[i]).string());
    }
    EXPECT_EQ(a.json.substr(0, a.json.find('}') + 1),
              R"([{"path":"pic.PNG","absolute":")" + (root_ / "pic.PNG").string() + R"(","size":3000,"kind":"image"})");

    std::vector<std::string> many;
    for (int i = 0; i < 51; ++i) many.push_back("f" + std::to_string(i) + ".rs");
    const auto fifty = nlohmann::json::parse(task("file_media", {{"paths", many}}).json);
    ASSERT_EQ(fifty.size(), 50u);
    EXPECT_EQ(fifty.back()["path"], "f49.rs");

    fs::remove_all(root_);
    EXPECT_EQ(task("file_media", {{"paths", {"a.rs"}}}).json, quoted("No such file or directory (os error 2)"));
}

TEST_F(FileCommands, SaveTextFileWritesOrRefusesWithoutMakingFolders) {
    const fs::path file = root_ / "saved.txt";
    write_file(file, "a much longer old text\n");
    EXPECT_EQ(now("save_text_file", {{"path", file.string()}, {"text", "new\n"}}).json, "null");
    EXPECT_EQ(morvellan_test::read_file(file), "new\n");
    const fs::path missing = root_ / "no-folder" / "x.txt";
    EXPECT_EQ(now("save_text_file", {{"path", missing.string()}, {"text", "x"}}).json,
              quoted("No such file or directory (os error 2)"));
    EXPECT_FALSE(fs::exists(root_ / "no-folder"));
    // A FIFO nobody reads fails at once rather than hold the event loop.
    ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(now("save_text_file", {{"path", (root_ / "fifo").string()}, {"text", "x"}}).json,
              quoted("No such device or address (os error 6)"));
}

TEST_F(FileCommands, AllowPreviewAddsTheRealFileOnly) {
    write_file(root_ / "shown.png", "png");
    fs::create_symlink(root_ / "shown.png", root_ / "link.png");
    fs::create_directories(root_ / "folder");
    const fs::path deleted = root_ / "deleted.png";
    write_file(deleted, "d");
    fs::remove(deleted);
    EXPECT_EQ(now("allow_preview", {{"path", deleted.string()}}).json,
              quoted(deleted.string() + " is no longer there"));
    EXPECT_EQ(now("allow_preview", {{"path", (root_ / "folder").string()}}).json,
              quoted((root_ / "folder").string() + " is no longer there"));
    EXPECT_EQ(now("allow_preview", {{"path", (root_ / "link.png").string()}}).json, "null");
    EXPECT_TRUE(scope_->allows(fs::canonical(root_ / "shown.png").string()));
    EXPECT_FALSE(scope_->allows(fs::canonical(root_).string()));
    EXPECT_FALSE(scope_->allows((root_ / "link.png").string()));
}

}  // namespace
}  // namespace morvellan::commands
