#include "commands/support/open.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_table/calls.h"
#include "command_table/table.h"
#include "commands/command_server.h"
#include "commands/files.h"
#include "commands/support/opener.h"
#include "commands/support/recording_handler.h"
#include "server.h"
#include "support/result_assert.h"
#include "support/scoped_env.h"
#include "system/helpers.h"
#include "threads/ops.h"

namespace morvellan::commands {
namespace {

namespace fs = std::filesystem;
namespace ms = morvellan_server;
using command_table::Answer;
using command_table::quoted;
using morvellan_test::DefaultHandlers;
using morvellan_test::ScopedEnv;
using morvellan_test::test_dir;
using morvellan_test::wait_recorded;
using morvellan_test::write_file;
using morvellan_test::write_recorder;

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

class OpenCommands : public CommandGroupTest {
protected:
    void SetUp() override {
        state_->manage(std::make_shared<support::Opener>());
        ASSERT_NO_FATAL_FAILURE(serve(register_file_commands));
        project_ = fs::canonical(test_dir()) / "project";
        write_file(project_ / "a.txt", "a\n");
        write_file(project_.parent_path() / "outside.txt", "o\n");
        auto added = ms::threads::ops::add_project(*server_, project_.string());
        MV_ASSERT_OK(added);
        id_ = added->id;
    }
    command_table::AppHandle app() const { return command_table::AppHandle(state_); }

    DefaultHandlers handlers_;
    // No file manager answers on this bus, so a reveal opens the folder.
    ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (test_dir() / "no-bus").string()};
    fs::path project_;
    std::string id_;
};

TEST_F(OpenCommands, OpenUrlHandsOverWebMailAndTelLinksUnchangedAndRefusesTheRest) {
    for (const std::string url : {"file:///etc/passwd", "example.com/a", " https://example.com", "https ://x", ":https",
                                  "javascript:alert(1)", ""}) {
        const Answer a = awaited("open_url", {{"url", url}});
        EXPECT_FALSE(a.resolved) << url;
        EXPECT_EQ(a.json, quoted("Morvellan only opens web and mail links")) << url;
    }
    const std::vector<std::string> links = {"HTTPS://Example.com/A?b=C d", "tel:+44 1234", "mailto:a@example.com",
                                            "http://x.test/"};
    for (const std::string& url : links) {
        const Answer a = awaited("open_url", {{"url", url}});
        EXPECT_TRUE(a.resolved) << url << ": " << a.json;
        EXPECT_EQ(a.json, "null");
    }
    EXPECT_EQ(sorted(wait_recorded(handlers_.links, links.size())), sorted(links));
    EXPECT_TRUE(morvellan_test::recorded(handlers_.files).empty());
}

TEST_F(OpenCommands, OpenFileOpensTheCanonicalFileAndRefusesWhatLeavesTheProject) {
    const struct {
        nlohmann::json args;
        std::string error;
    } refused[] = {
        {{{"projectId", id_}, {"path", "../outside.txt"}}, "Path is outside the project"},
        {{{"projectId", id_}, {"path", "../missing.txt"}}, "../missing.txt: No such file or directory (os error 2)"},
        {{{"projectId", "nope"}, {"path", "a.txt"}}, "unknown project nope"},
        {{{"projectId", id_}, {"path", std::string("a.txt\0../../x", 14)}},
         std::string("a.txt\0../../x", 14) + ": the path holds a NUL character"},
    };
    for (const auto& row : refused) {
        const Answer a = awaited("open_file", row.args);
        EXPECT_FALSE(a.resolved) << row.args;
        EXPECT_EQ(a.json, quoted(row.error)) << row.args;
    }
    write_file(project_ / "sub" / "b.txt", "b\n");
    const Answer opened = awaited("open_file", {{"projectId", id_}, {"path", "./sub/../a.txt"}});
    EXPECT_EQ(opened.json, "null");
    EXPECT_EQ(wait_recorded(handlers_.files, 1), std::vector<std::string>{(project_ / "a.txt").string()});
}

// The handler gets the very bytes of a name that is no UTF-8, and a missing folder is made first.
TEST_F(OpenCommands, OpenPathHandsOverTheBytesOfTheNameAndOpenFolderMakesParents) {
    const fs::path odd = project_ / "caf\xff \"x\",y.txt";
    write_file(odd, "odd\n");
    MV_ASSERT_OK(support::open_path(app(), odd));
    EXPECT_EQ(wait_recorded(handlers_.files, 1), std::vector<std::string>{odd.string()});

    const fs::path folder = project_ / "made" / "deep";
    MV_ASSERT_OK(support::open_folder(app(), folder));
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(wait_recorded(handlers_.files, 2).back(), folder.string());

    write_file(project_ / "plain", "x");
    const auto blocked = support::open_folder(app(), project_ / "plain" / "below");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(),
              "Could not create " + (project_ / "plain" / "below").string() + ": Not a directory (os error 20)");
}

// The program search keeps its PATH for a few seconds, so each PATH below has a test (a process) of its own.
TEST_F(OpenCommands, OpenInEditorStartsTheFirstEditorOnTheJoinedPathWithoutAnyTest) {
    const fs::path bin = test_dir() / "bin";
    const fs::path log = test_dir() / "code.log";
    write_recorder(bin / "code", log);
    ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
    EXPECT_EQ(awaited("open_in_editor", {{"projectId", id_}, {"path", "not/yet.txt"}}).json, "null");
    EXPECT_EQ(awaited("open_in_editor", {{"projectId", id_}, {"path", "../outside.txt"}}).json, "null");
    EXPECT_EQ(awaited("open_in_editor", {{"projectId", id_}, {"path", "/elsewhere/c.txt"}}).json, "null");
    EXPECT_EQ(awaited("open_in_editor", {{"projectId", "nope"}, {"path", "a.txt"}}).json,
              quoted("unknown project nope"));
    EXPECT_EQ(sorted(wait_recorded(log, 3)), sorted({(project_ / "not/yet.txt").string(),
                                                     (project_ / "../outside.txt").string(), "/elsewhere/c.txt"}));
}

// With no editor at all, the file manager's opener is handed the file like an editor.
TEST_F(OpenCommands, OpenInEditorWithOnlyXdgOpenHandsItTheFile) {
    const fs::path only = test_dir() / "only";
    const fs::path opened = test_dir() / "xdg-open.log";
    write_recorder(only / "xdg-open", opened);
    ScopedEnv path("PATH", only.string());
    EXPECT_EQ(awaited("open_in_editor", {{"projectId", id_}, {"path", "a.txt"}}).json, "null");
    EXPECT_EQ(wait_recorded(opened, 1), std::vector<std::string>{(project_ / "a.txt").string()});
}

TEST_F(OpenCommands, OpenInEditorWithoutAnyCandidateNamesThemAll) {
    ScopedEnv path("PATH", (test_dir() / "empty").string());
    const Answer none = awaited("open_in_editor", {{"projectId", id_}, {"path", "a.txt"}});
    EXPECT_FALSE(none.resolved);
    EXPECT_EQ(none.json, quoted("No editor found (tried idea, code, code-insiders, cursor, zed, xdg-open)"));
}

TEST_F(OpenCommands, RevealFileChecksTheTargetAndWithoutABusOpensItsFolder) {
    const fs::path bin = test_dir() / "bin";
    const fs::path log = test_dir() / "xdg-open.log";
    write_recorder(bin / "xdg-open", log);
    ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
    const struct {
        nlohmann::json args;
        std::string error;
    } refused[] = {
        {{{"projectId", id_}, {"path", "gone.txt"}}, (project_ / "gone.txt").string() + " no longer exists"},
        {{{"path", (project_ / "gone.txt").string()}}, (project_ / "gone.txt").string() + " no longer exists"},
        {{{"projectId", ""}, {"path", "a.txt"}}, "unknown project "},
        {{{"projectId", "nope"}, {"path", "a.txt"}}, "unknown project nope"},
    };
    for (const auto& row : refused) EXPECT_EQ(awaited("reveal_file", row.args).json, quoted(row.error)) << row.args;
    EXPECT_TRUE(morvellan_test::recorded(log).empty());

    EXPECT_EQ(awaited("reveal_file", {{"projectId", id_}, {"path", "a.txt"}}).json, "null");
    EXPECT_EQ(awaited("reveal_file", {{"projectId", nullptr}, {"path", (project_ / "a.txt").string()}}).json, "null");
    EXPECT_EQ(awaited("reveal_file", {{"projectId", id_}, {"path", project_.parent_path() / "outside.txt"}}).json,
              "null");
    EXPECT_EQ(morvellan_test::recorded(log),
              (std::vector<std::string>{project_.string(), project_.string(), project_.parent_path().string()}));
}

}  // namespace
}  // namespace morvellan::commands
