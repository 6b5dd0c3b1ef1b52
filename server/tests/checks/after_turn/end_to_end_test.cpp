#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "checks/after_turn/after_turn.h"
#include "orchestration/turn/turn_fixture.h"
#include "persistence/store/settings_changes.h"
#include "system/host/path.h"

namespace morvellan_test {
namespace {

namespace checks = ms::checks::after_turn;
using ms::types::CheckStatus;

// Real node runs the project's tests after a stand-in agent's turn.
class ProjectChecksEndToEnd : public TurnTest {
protected:
    void SetUp() override {
        TurnTest::SetUp();
        if (!ms::system::host::find_on_path("node")) GTEST_SKIP() << "node is not installed";
    }
    void checks_on(bool on) {
        auto settings = server().store->read_settings();
        settings.checks.afterEveryTask = on;
        MV_ASSERT_OK(
            server().store->update_settings(ms::persistence::store::settings_changes::replace_settings(settings)));
    }
    // A package whose `node --test` run has one failing test of three.
    static void failing_package(const std::string& before = "") {
        write_file(project_dir() / "package.json",
                   R"({"name":"nt","version":"1.0.0","scripts":{"test":")" + before + R"(node --test"}})");
        write_file(project_dir() / "test" / "math.test.js",
                   "const test = require('node:test');\nconst assert = require('node:assert');\n"
                   "test('adds', () => { assert.strictEqual(1 + 1, 2); });\n"
                   "test('divides', () => { assert.strictEqual(6 / 2, 2); });\n"
                   "test('later', { todo: 'later' }, () => { assert.fail('x'); });\n");
    }
    std::vector<ms::types::TurnChecks> recorded(const std::string& chat) {
        std::vector<ms::types::TurnChecks> all;
        for (const auto& event : events_of<out::ChecksRecorded>(chat)) all.push_back(event.checks);
        return all;
    }
    std::string last_reply(const std::string& chat) {
        const auto done = events_of<out::TurnCompleted>(chat);
        return done.empty() ? std::string() : done.back().messageId;
    }
};

TEST_F(ProjectChecksEndToEnd, ATurnThatEditsAFileRecordsRunningThenFailed) {
    add_chat("c");
    checks_on(true);
    failing_package();
    add_scripts({{"touch edited.js", line("file", {{"path", "edited.js"}}), "exit 0"}});
    MV_ASSERT_OK(start("c"));
    ASSERT_TRUE(settled());
    const auto all = recorded("c");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].status, CheckStatus::Running);
    EXPECT_EQ(all[0].command, "npm test");
    EXPECT_TRUE(all[0].enabled);
    EXPECT_EQ(all[1].status, CheckStatus::Failed);
    EXPECT_EQ(all[1].tests, 3u);
    ASSERT_EQ(all[1].failures.size(), 1u) << "the todo is no failure";
    EXPECT_EQ(all[1].failures[0].name, "divides");
    EXPECT_EQ(all[1].failures[0].detail, "AssertionError: Expected values to be strictly equal:");
    EXPECT_TRUE(all[1].output->starts_with("\n> nt@1.0.0 test")) << *all[1].output;
    EXPECT_EQ(stored("c").messages.back().checks, all[1]);
}

TEST_F(ProjectChecksEndToEnd, EachMissingConditionRunsNothing) {
    failing_package();
    checks_on(true);
    add_chat("no-files");
    add_scripts({{"touch edited.js", "exit 0"}});
    MV_ASSERT_OK(start("no-files"));
    ASSERT_TRUE(settled());
    add_chat("error");
    add_scripts(
        {{"touch edited.js", line("file", {{"path", "edited.js"}}), line("error", {{"text", "boom"}}), "exit 0"}});
    MV_ASSERT_OK(start("error"));
    ASSERT_TRUE(settled());
    ASSERT_FALSE(events_of<out::TurnCompleted>("error").empty());
    EXPECT_NE(events_of<out::TurnCompleted>("error").back().status, ms::types::MessageStatus::Complete);
    add_chat("loose", false);
    add_scripts({{"touch edited.js", line("file", {{"path", "edited.js"}}), "exit 0"}});
    MV_ASSERT_OK(start("loose"));
    ASSERT_TRUE(settled());
    {
        ms::types::Thread child = add_chat("parent");
        child.id = "child";
        child.parent = ms::types::ThreadParent{"parent", "tool-1"};
        child.messages.edit(0).id = "child-u1";
        MV_ASSERT_OK(server().store->insert_threads({child}));
    }
    add_scripts({{"touch edited.js", line("file", {{"path", "edited.js"}}), "exit 0"}});
    MV_ASSERT_OK(start("child"));
    ASSERT_TRUE(settled());
    checks_on(false);
    add_chat("off");
    add_scripts({{"touch edited.js", line("file", {{"path", "edited.js"}}), "exit 0"}});
    MV_ASSERT_OK(start("off"));
    ASSERT_TRUE(settled());
    for (const std::string chat : {"no-files", "error", "loose", "child", "off"}) {
        EXPECT_FALSE(last_reply(chat).empty()) << chat;
        EXPECT_TRUE(recorded(chat).empty()) << chat;
    }
}

// The user's request answers at once; a second one for the same reply is refused while the first
// runs, and runs again once it has ended.
TEST_F(ProjectChecksEndToEnd, RunChecksOnAReplyWhoseChecksRun) {
    add_chat("c");
    failing_package("while [ ! -e ../go ]; do sleep 0.05; done; ");
    add_scripts({{"exit 0"}});
    MV_ASSERT_OK(start("c"));
    ASSERT_TRUE(settled());
    const std::string reply = last_reply("c");
    ASSERT_FALSE(reply.empty());
    MV_ASSERT_OK(server().run_checks("c", reply));
    ASSERT_TRUE(wait_recorded([&] { return recorded("c").size() == 1; }));
    const auto refused = server().run_checks("c", reply);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The checks are still running for this reply.");
    EXPECT_EQ(recorded("c").size(), 1u) << "the refusal records nothing";
    write_file(test_dir() / "go", "");
    ASSERT_TRUE(wait_recorded([&] { return recorded("c").size() == 2; }, std::chrono::seconds(60)));
    EXPECT_EQ(recorded("c")[1].status, CheckStatus::Failed);
    EXPECT_FALSE(recorded("c")[1].enabled) << "checks are off; the user asked";
    ASSERT_TRUE(eventually([&] { return checks::claim_running(reply).has_value(); }));
    MV_ASSERT_OK(server().run_checks("c", reply));
    ASSERT_TRUE(wait_recorded([&] { return recorded("c").size() == 4; }, std::chrono::seconds(60)));
}

}  // namespace
}  // namespace morvellan_test
