#include "import/t3.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "import/import_fixture.h"
#include "support/read_file.h"
#include "support/scoped_env.h"
#include "support/sqlite3_cli.h"
#include "system/host/home.h"

namespace morvellan_server::import::t3 {
namespace {

namespace fs = std::filesystem;
using morvellan_test::sqlite3_ok;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kUser = types::Role::User;
constexpr auto kAssistant = types::Role::Assistant;
using Texts = std::vector<std::pair<types::Role, std::string>>;
Texts texts(const ImportedConversation& c) {
    Texts out;
    for (const auto& m : c.messages) out.emplace_back(m.role, m.text);
    return out;
}

// T3 Code's four tables with the columns the reader takes (and a few it does not).
constexpr const char* kSchema =
    "CREATE TABLE projection_projects (project_id TEXT PRIMARY KEY, title TEXT, workspace_root TEXT);"
    "CREATE TABLE orchestration_v2_projection_threads (thread_id TEXT PRIMARY KEY, project_id TEXT, title TEXT, "
    "default_provider TEXT, created_at TEXT, updated_at TEXT, payload_json TEXT, deleted_at TEXT, archived_at "
    "TEXT);"
    "CREATE TABLE orchestration_v2_projection_provider_threads (thread_id TEXT, provider TEXT, payload_json TEXT, "
    "updated_at TEXT);"
    "CREATE TABLE orchestration_v2_projection_messages (message_id TEXT, thread_id TEXT, role TEXT, payload_json "
    "TEXT, streaming INTEGER, created_at TEXT);"
    "INSERT INTO projection_projects VALUES ('p1', 'P', '/work/root');";

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

class ImportT3 : public morvellan_test::ImportTest {
protected:
    fs::path db = home() / ".t3/userdata/statev2.sqlite";

    void SetUp() override {
        ImportTest::SetUp();
        fs::create_directories(db.parent_path());
    }
    void sql(const std::string& text) { sqlite3_ok(db, text); }
    void schema() { sql(kSchema); }

    void thread(const std::string& id, const std::string& provider, const std::string& payload = "{}",
                const std::string& title = "A title", const std::string& extra = "", const std::string& values = "") {
        sql("INSERT INTO orchestration_v2_projection_threads (thread_id, project_id, title, default_provider, "
            "created_at, payload_json" +
            extra + ") VALUES (" + quoted(id) + ", 'p1', " + quoted(title) + ", " + quoted(provider) +
            ", '2026-05-06T07:08:09.000Z', " + quoted(payload) + values + ");");
    }
    void native(const std::string& thread, const std::string& provider, const std::string& payload,
                const std::string& updated) {
        sql("INSERT INTO orchestration_v2_projection_provider_threads VALUES (" + quoted(thread) + ", " +
            quoted(provider) + ", " + quoted(payload) + ", " + quoted(updated) + ");");
    }
    void said(const std::string& thread, const std::string& role, const std::string& payload,
              const std::string& created, int streaming = 0) {
        sql("INSERT INTO orchestration_v2_projection_messages VALUES ('m', " + quoted(thread) + ", " + quoted(role) +
            ", " + quoted(payload) + ", " + std::to_string(streaming) + ", " + quoted(created) + ");");
    }
    static std::string native_id(const std::string& id) { return R"({"nativeThreadRef":{"nativeId":")" + id + "\"}}"; }
};

constexpr std::int64_t kThreadMs = 1778051289000;  // 2026-05-06T07:08:09Z

TEST_F(ImportT3, AMissingDatabaseSaysSo) {
    EXPECT_TRUE(read_threads().empty());
    EXPECT_THAT(imports_log(), HasSubstr("T3: reading " + db.string() + " (exists: false)"));
}

// Live threads of the two resumable providers, each with the newest native id that is a string.
TEST_F(ImportT3, LiveThreadsBecomeResumableConversations) {
    schema();
    thread("t-codex", "codex", R"({"modelSelection":{"model":"gpt-5"},"worktreePath":"/work/tree"})");
    native("t-codex", "codex", native_id("old-codex"), "2026-01-01");
    native("t-codex", "codex", native_id("new-codex"), "2026-03-01");
    native("t-codex", "codex", R"({"nativeThreadRef":{"nativeId":5}})", "2026-04-01");
    native("t-codex", "codex", "not json", "2026-05-01");
    native("t-codex", "claudeAgent", native_id("other-provider"), "2026-06-01");
    thread("t-claude", "claudeAgent", "not json", "New thread");
    native("t-claude", "claudeAgent", native_id("claude-session"), "2026-01-01");
    thread("t-other", "gemini");
    native("t-other", "gemini", native_id("g"), "2026-01-01");
    thread("t-sub", "codex", R"({"lineage":{"relationshipToParent":"subagent"}})");
    native("t-sub", "codex", native_id("sub"), "2026-01-01");
    thread("t-fork", "codex", R"({"lineage":{"relationshipToParent":"fork"}})");
    native("t-fork", "codex", native_id("fork"), "2026-01-01");
    thread("t-none", "codex");
    thread("t-deleted", "codex", "{}", "x", ", deleted_at", ", '2026-02-02'");
    native("t-deleted", "codex", native_id("deleted"), "2026-01-01");
    thread("t-archived", "codex", "{}", "x", ", archived_at", ", '2026-02-02'");
    native("t-archived", "codex", native_id("archived"), "2026-01-01");
    sql("INSERT INTO orchestration_v2_projection_threads (thread_id, project_id, title, default_provider, created_at, "
        "payload_json) VALUES ('t-orphan', 'p-missing', 't', 'codex', 'x', '{}');");

    auto read = read_threads();
    std::sort(read.begin(), read.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    ASSERT_EQ(read.size(), 3U);
    const ImportedConversation& claude = read[0];
    EXPECT_EQ(claude.id, "claude-session");
    EXPECT_EQ(claude.agent, types::AgentKind::Claude);
    EXPECT_EQ(claude.folder, "/work/root");
    EXPECT_EQ(claude.title, std::nullopt);
    EXPECT_EQ(claude.model, std::nullopt);
    EXPECT_EQ(read[1].id, "fork");
    const ImportedConversation& codex = read[2];
    EXPECT_EQ(codex.id, "new-codex");
    EXPECT_EQ(codex.agent, types::AgentKind::Codex);
    EXPECT_EQ(codex.folder, "/work/tree");
    EXPECT_EQ(codex.title, "A title");
    EXPECT_EQ(codex.model, "gpt-5");
    EXPECT_EQ(codex.created_at, kThreadMs);
    for (const auto& c : read) EXPECT_FALSE(c.transcript_only || c.subagent) << c.id;
    const std::string log = imports_log();
    EXPECT_THAT(log, HasSubstr("T3: skipped t-other: provider gemini can't be resumed"));
    EXPECT_THAT(log, HasSubstr("T3: skipped t-none: no native session id"));
    EXPECT_THAT(log, Not(HasSubstr("t-sub")));
    EXPECT_THAT(log, Not(HasSubstr("t-deleted")));
}

// Finished messages only, in time order, each at its own time, else the thread's, else 0.
TEST_F(ImportT3, MessagesAreTheFinishedOnes) {
    schema();
    thread("t1", "codex");
    native("t1", "codex", native_id("n1"), "1");
    said("t1", "user", R"({"text":" hi ","createdAt":"2026-05-06T07:08:10.000Z"})", "a");
    said("t1", "assistant", R"({"text":"part one"})", "b");
    said("t1", "assistant", R"({"text":"part two","createdAt":"bad"})", "c");
    said("t1", "assistant", R"({"text":"still typing"})", "d", 1);
    said("t1", "system", R"({"text":"not shown"})", "e");
    said("t1", "user", "not json", "f");
    said("t1", "user", R"({"text":3})", "g");
    said("t1", "user", R"({"text":"last"})", "h");
    sql("INSERT INTO orchestration_v2_projection_threads (thread_id, project_id, title, default_provider, created_at, "
        "payload_json) VALUES ('t2', 'p1', 't', 'codex', 'not a time', '{}');");
    native("t2", "codex", native_id("n2"), "1");
    said("t2", "user", R"({"text":"when?"})", "a");
    auto read = read_threads();
    std::sort(read.begin(), read.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    ASSERT_EQ(read.size(), 2U);
    EXPECT_EQ(texts(read[0]), (Texts{{kUser, "hi"}, {kAssistant, "part one\n\npart two"}, {kUser, "last"}}));
    EXPECT_EQ(read[0].messages[0].created_at, kThreadMs + 1000);
    EXPECT_EQ(read[0].messages[1].created_at, kThreadMs);
    EXPECT_EQ(read[1].created_at, 0);
    ASSERT_EQ(read[1].messages.size(), 1U);
    EXPECT_EQ(read[1].messages[0].created_at, 0);
}

TEST_F(ImportT3, ADatabaseErrorGivesNothingAndBothLines) {
    struct Case {
        std::string name, script, error;
    };
    const Case cases[] = {
        {"null title",
         std::string(kSchema) +
             "INSERT INTO orchestration_v2_projection_threads (thread_id, project_id, title, default_provider, "
             "created_at, payload_json) VALUES ('t', 'p1', NULL, 'codex', 'x', '{}');",
         "invalid column type Null at index 1 (title)"},
        {"blob payload",
         std::string(kSchema) +
             "INSERT INTO orchestration_v2_projection_threads (thread_id, project_id, title, default_provider, "
             "created_at, payload_json) VALUES ('t', 'p1', 'x', 'codex', 'x', X'7B7D');",
         "invalid column type Blob at index 5 (payload_json)"},
        {"no messages table", "CREATE TABLE projection_projects (project_id TEXT, workspace_root TEXT);",
         "no such table"},
    };
    for (const Case& c : cases) {
        fs::remove(db);
        sql(c.script);
        const std::string before = morvellan_test::read_file(db);
        EXPECT_TRUE(read_threads().empty()) << c.name;
        const std::string log = imports_log();
        EXPECT_THAT(log, HasSubstr("T3: couldn't read the database: ")) << c.name;
        EXPECT_THAT(log, HasSubstr(c.error)) << c.name;
        EXPECT_EQ(morvellan_test::read_file(db), before) << c.name;
    }
}

TEST_F(ImportT3, ANoHomeFolderSaysSo) {
    morvellan_test::ScopedEnv no_home("HOME", std::nullopt);
    morvellan_test::ScopedEnv no_profile("USERPROFILE", std::nullopt);
    if (system::host::home_folder()) GTEST_SKIP() << "the passwd entry gives a home";
    EXPECT_TRUE(read_threads().empty());
    EXPECT_THAT(imports_log(), HasSubstr("T3: no home folder"));
}

}  // namespace
}  // namespace morvellan_server::import::t3
