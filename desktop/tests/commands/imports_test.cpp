// The import commands on a real server: the pinned Claude Code leaves one session against the
// model stand-in, which is counted, imported once and shown; and the same as a new user would see
// it through the headless shell.
#include "commands/imports.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "command_table/calls.h"
#include "command_table/table.h"
#include "commands/chats.h"
#include "commands/command_server.h"
#include "import/import_fixture.h"
#include "logging/files/launch_folder.h"
#include "logging/files/sink.h"
#include "server.h"
#include "shell/headless/client.h"
#include "support/peers.h"
#include "support/read_file.h"
#include "support/result_assert.h"
#include "support/test_dir.h"

#ifndef MORVELLAN_HEADLESS_BINARY
#error "MORVELLAN_HEADLESS_BINARY names the morvellan-headless executable"
#endif

namespace morvellan::commands {
namespace {

namespace fs = std::filesystem;
using command_table::Answer;
using Json = nlohmann::json;

// One print-mode turn of the pinned CLI in a new project folder; its session file stays in HOME.
void one_real_turn(const fs::path& cli) {
    const fs::path project = morvellan_test::test_dir() / "project";
    fs::create_directories(project);
    morvellan_test::RealClaude claude(cli, project);
    ASSERT_NO_FATAL_FAILURE(claude.run("hello there"));
}

class ImportCommands : public ServerCommandsTest {
protected:
    void SetUp() override {
        ServerCommandsTest::SetUp();
        MV_ASSERT_OK(register_import_commands(table_));
        MV_ASSERT_OK(register_chat_commands(table_));
    }
    // This launch's import log so far.
    static std::string imports_log() {
        morvellan_server::logging::files::imports_sink().flush();
        const auto launch = morvellan_server::logging::files::session_folder();
        return launch ? morvellan_test::read_file(*launch / "imports.log") : "";
    }
};

TEST_F(ImportCommands, SourcesAreReadByTheirNamesAndAnyOtherIsRefusedBeforeAnythingIsRead) {
    const Answer capital = call("scan_imports", {{"kind", "Claude"}});
    EXPECT_FALSE(capital.resolved);
    EXPECT_TRUE(rejection_text(capital).starts_with("invalid args `kind` for command `scan_imports`: "))
        << capital.json;
    EXPECT_NE(rejection_text(capital).find("Claude"), std::string::npos) << capital.json;
    const Answer missing = call("scan_imports", Json::object());
    EXPECT_EQ(rejection_text(missing),
              "invalid args `kind` for command `scan_imports`: command scan_imports missing "
              "required key kind");
    const Answer listed = call("import_threads", {{"kinds", {"claude", "cursor"}}});
    EXPECT_FALSE(listed.resolved);
    EXPECT_TRUE(rejection_text(listed).starts_with("invalid args `kinds` for command `import_threads`: "))
        << listed.json;
    EXPECT_EQ(imports_log().find("scan started"), std::string::npos) << imports_log();
    EXPECT_EQ(imports_log().find("import started"), std::string::npos) << imports_log();

    const struct {
        Json kind;
        const char* answer;
    } rows[] = {
        {"gemini", R"({"kind":"antigravity","found":0,"new":0,"subagents":0})"},
        {{{"codex", nullptr}}, R"({"kind":"codex","found":0,"new":0,"subagents":0})"},
        {"opencode", R"({"kind":"opencode","found":0,"new":0,"subagents":0})"},
    };
    for (const auto& row : rows) {
        const Answer a = call("scan_imports", {{"kind", row.kind}});
        EXPECT_TRUE(a.resolved) << row.kind;
        EXPECT_EQ(a.json, row.answer) << row.kind;
    }
    EXPECT_NE(imports_log().find("Antigravity: scan started"), std::string::npos) << imports_log();
    const Answer none = call("import_threads", {{"kinds", Json::array()}});
    EXPECT_TRUE(none.resolved);
    EXPECT_EQ(none.json, "0");
}

TEST_F(ImportCommands, ARealClaudeSessionIsCountedImportedOnceAndShown) {
    MV_REQUIRE_PEER(cli, "claude");
    ASSERT_NO_FATAL_FAILURE(one_real_turn(cli));

    const std::string counted = R"({"kind":"claude","found":1,"new":1,"subagents":0})";
    EXPECT_EQ(call("scan_imports", {{"kind", "claude"}}).json, counted) << imports_log();
    EXPECT_EQ(call("scan_imports", {{"kind", "claude"}}).json, counted);  // nothing changed
    const Answer imported = call("import_threads", {{"kinds", {"claude"}}});
    ASSERT_TRUE(imported.resolved) << imported.json;
    EXPECT_EQ(imported.json, "1");

    const Json listed = Json::parse(call("list_threads", Json::object()).json);
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    const Json chat = Json::parse(call("get_thread", {{"id", listed[0]["id"]}}).json);
    ASSERT_EQ(chat["messages"].size(), 2u) << chat.dump();
    EXPECT_EQ(chat["messages"][0]["role"], "user");
    EXPECT_EQ(chat["messages"][0]["text"], "hello there");
    EXPECT_EQ(chat["messages"][1]["role"], "assistant");
    EXPECT_EQ(chat["messages"][1]["text"], "Hello from the stand-in.");
    EXPECT_EQ(chat["agent"], "claude");

    // Imported: no longer new, still found; a second import adds nothing.
    EXPECT_EQ(call("scan_imports", {{"kind", "claude"}}).json, R"({"kind":"claude","found":1,"new":0,"subagents":0})");
    EXPECT_EQ(call("import_threads", {{"kinds", {"claude", "claude"}}}).json, "0");
    EXPECT_EQ(Json::parse(call("list_threads", Json::object()).json).size(), 1u);
}

// One real turn in a fresh HOME, then the headless shell on a data folder nothing has used yet.
TEST(ImportCommandsNewUser, TheHeadlessShellImportsTheSessionOfOneRealTurn) {
    MV_REQUIRE_PEER(cli, "claude");
    ASSERT_NO_FATAL_FAILURE(one_real_turn(cli));
    ASSERT_FALSE(fs::exists(fs::path(std::getenv("HOME")) / ".local/share/morvellan"));

    morvellan_test::HeadlessClient shell(MORVELLAN_HEADLESS_BINARY);
    const Json scanned = shell.ok("scan_imports", {{"kind", "claude"}});
    EXPECT_EQ(scanned["new"], 1) << scanned.dump();
    EXPECT_EQ(shell.ok("import_threads", {{"kinds", {"claude"}}}), 1);
    const Json listed = shell.ok("list_threads");
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["agent"], "claude");
    shell.send("quit");
    EXPECT_TRUE(shell.wait_exit()) << shell.stderr_text();
}

}  // namespace
}  // namespace morvellan::commands
