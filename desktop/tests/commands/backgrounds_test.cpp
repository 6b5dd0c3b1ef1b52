#include "commands/backgrounds.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "command_table/calls.h"
#include "command_table/table.h"
#include "commands/chats.h"
#include "commands/command_server.h"
#include "persistence/store/store_fixture.h"
#include "server.h"
#include "support/read_file.h"
#include "support/result_assert.h"
#include "support/test_dir.h"
#include "system/helpers.h"

namespace morvellan::commands {
namespace {

namespace fs = std::filesystem;
namespace ms = morvellan_server;
using command_table::Answer;
using command_table::quoted;
using morvellan_test::test_dir;
using morvellan_test::write_file;
using nlohmann::json;

const std::regex kCopyName("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.[a-z]+");

class BackgroundCommands : public CommandGroupTest {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(serve(register_background_commands)); }
    Answer import(const fs::path& path) {
        return call_awaited(table_, "import_background_image", json{{"path", path.string()}}.dump(), state_);
    }
    // The copy answered: a fresh UUID name in the backgrounds folder with the source's bytes.
    fs::path copied(const Answer& a, const fs::path& source, const std::string& extension) {
        EXPECT_TRUE(a.resolved) << a.json;
        if (!a.resolved) return {};
        const fs::path copy = json::parse(a.json).get<std::string>();
        EXPECT_EQ(copy.parent_path(), server_->backgrounds_dir);
        EXPECT_TRUE(std::regex_match(copy.filename().string(), kCopyName)) << copy;
        EXPECT_EQ(copy.extension(), extension);
        EXPECT_EQ(morvellan_test::read_file(copy), morvellan_test::read_file(source));
        return copy;
    }
};

TEST_F(BackgroundCommands, OnlyThePicturesNameIsJudgedAndNothingIsMadeForARefusedOne) {
    for (const std::string name : {"a.bmp", "noext", "ends.", ".png", "..", "a.png.txt"}) {
        const fs::path source = test_dir() / name;
        if (name != "..") write_file(source, "x");
        const Answer a = import(source);
        EXPECT_FALSE(a.resolved) << name;
        EXPECT_EQ(a.json, quoted(source.string() + " is not a PNG, JPEG, WebP or GIF picture")) << name;
    }
    EXPECT_FALSE(fs::exists(server_->backgrounds_dir));

    const struct {
        std::string name;
        std::string extension;
    } accepted[] = {{"shot.PNG", ".png"}, {"me.Jpeg", ".jpeg"}, {"a.jpg", ".jpg"},
                    {"b.webp", ".webp"},  {"c.GIF", ".gif"},    {"notes.png", ".png"}};
    for (const auto& row : accepted) {
        const fs::path source = test_dir() / "pictures" / row.name;
        write_file(source, "not really a picture: " + row.name);
        copied(import(source), source, row.extension);
        EXPECT_TRUE(fs::exists(source));
    }
}

TEST_F(BackgroundCommands, WhatCannotBeCopiedIsRefusedAtOnceAndTheSameSourceTwiceGivesTwoCopies) {
    const fs::path missing = test_dir() / "missing.jpg";
    EXPECT_EQ(import(missing).json,
              quoted("couldn't copy " + missing.string() + ": No such file or directory (os error 2)"));
    EXPECT_TRUE(fs::is_directory(server_->backgrounds_dir));

    // Nobody writes to the FIFO: an import that waited for a writer would never answer.
    const fs::path fifo = test_dir() / "x.png";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(import(fifo).json, quoted("couldn't copy " + fifo.string() +
                                        ": the source path is neither a regular file nor a symlink to a regular file"));
    const fs::path folder = test_dir() / "folder.gif";
    fs::create_directories(folder);
    EXPECT_EQ(import(folder).json,
              quoted("couldn't copy " + folder.string() +
                     ": the source path is neither a regular file nor a symlink to a regular file"));
    EXPECT_TRUE(fs::is_empty(server_->backgrounds_dir));

    const fs::path source = test_dir() / "sky.webp";
    write_file(source, std::string(1 << 20, '\x7f') + "end");
    const fs::path link = test_dir() / "link.webp";
    fs::create_symlink(source, link);
    Answer answers[2];
    std::thread other([&] { answers[1] = import(link); });
    answers[0] = import(source);
    other.join();
    const fs::path first = copied(answers[0], source, ".webp");
    const fs::path second = copied(answers[1], source, ".webp");
    EXPECT_NE(first, second);
    EXPECT_EQ(std::distance(fs::directory_iterator(server_->backgrounds_dir), fs::directory_iterator()), 2);
}

// The landed chat command, checked here against what a background import is for.
TEST_F(BackgroundCommands, SetThreadBackgroundStoresWhatItIsGivenAndNullRemovesIt) {
    MV_ASSERT_OK(register_chat_commands(table_));
    MV_ASSERT_OK(server_->store->insert_threads({morvellan_test::chat("c")}));
    const auto background = [&] {
        return json::parse(awaited("get_thread", {{"id", "c"}}).json).value("background", json());
    };
    const struct {
        json args;
        json stored;  // null: the chat has none of its own
    } rows[] = {
        {{{"id", "c"}, {"background", nullptr}}, nullptr},
        {{{"id", "c"}, {"background", {{"kind", "preset"}, {"id", "dunes"}}}}, {{"kind", "preset"}, {"id", "dunes"}}},
        {{{"id", "c"}, {"background", {{"kind", "none"}}}}, {{"kind", "none"}}},
        {{{"id", "c"}, {"background", {{"kind", "image"}, {"path", "/p/x.png"}}}},
         {{"kind", "image"}, {"path", "/p/x.png"}}},
        {{{"id", "c"}}, nullptr},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(awaited("set_thread_background", row.args).json, "null") << row.args;
        EXPECT_EQ(background(), row.stored) << row.args;
    }
    EXPECT_EQ(awaited("set_thread_background", {{"id", "nope"}, {"background", {{"kind", "none"}}}}).json, "null");
}

}  // namespace
}  // namespace morvellan::commands
