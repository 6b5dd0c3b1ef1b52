// reveal_file against a file manager on the test's private session bus.
#include <gtest/gtest.h>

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
#include "commands/support/reveal.h"
#include "server.h"
#include "support/result_assert.h"
#include "support/scoped_env.h"
#include "support/test_dir.h"
#include "system/helpers.h"
#include "threads/ops.h"
#include "window/display.h"
#include "window/file_manager.h"

namespace morvellan::commands {
namespace {

namespace fs = std::filesystem;
namespace ms = morvellan_server;
using morvellan_test::Display;
using morvellan_test::FileManager;
using morvellan_test::test_dir;

class OpenCommands : public CommandGroupTest {
protected:
    void SetUp() override {
        if (!display_.skip_reason().empty()) GTEST_SKIP() << display_.skip_reason();
        state_->manage(std::make_shared<support::Opener>());
        ASSERT_NO_FATAL_FAILURE(serve(register_file_commands));
        project_ = fs::canonical(test_dir()) / "project";
        morvellan_test::write_file(project_ / "a b,c.txt", "a\n");
        auto added = ms::threads::ops::add_project(*server_, project_.string());
        MV_ASSERT_OK(added);
        id_ = added->id;
        morvellan_test::write_recorder(test_dir() / "bin" / "xdg-open", opened_);
    }
    std::string reveal(const std::string& path) {
        return call_awaited(table_, "reveal_file", nlohmann::json{{"projectId", id_}, {"path", path}}.dump(), state_)
            .json;
    }

    Display display_;
    morvellan_test::ScopedEnv path_{"PATH", (test_dir() / "bin").string() + ":/usr/bin:/bin"};
    fs::path opened_ = test_dir() / "xdg-open.log";
    fs::path project_;
    std::string id_;
};

TEST_F(OpenCommands, RevealFileAsksTheFileManagerToShowTheFilesUri) {
    FileManager manager(display_.bus_address(), true);
    ASSERT_TRUE(manager.ready());
    EXPECT_EQ(reveal("a b,c.txt"), "null");
    const auto shown = manager.shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].uris, std::vector<std::string>{support::file_uri(project_ / "a b,c.txt")});
    EXPECT_EQ(shown[0].uris[0].find(' '), std::string::npos);
    EXPECT_TRUE(morvellan_test::recorded(opened_).empty());
}

// A file manager that takes the call and never answers costs the reveal its limit, then the folder opens.
TEST_F(OpenCommands, AFileManagerThatNeverAnswersGivesWayToTheFolder) {
    FileManager manager(display_.bus_address(), false);
    ASSERT_TRUE(manager.ready());
    EXPECT_EQ(reveal("a b,c.txt"), "null");
    EXPECT_EQ(manager.shown().size(), 1u);
    EXPECT_EQ(morvellan_test::recorded(opened_), std::vector<std::string>{project_.string()});
}

}  // namespace
}  // namespace morvellan::commands
