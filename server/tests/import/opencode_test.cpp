#include "import/opencode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "import/import_fixture.h"
#include "import/read.h"
#include "json/value.h"
#include "persistence/sqlite/connection.h"
#include "support/chat_completions_standin.h"
#include "support/opencode_run.h"
#include "support/peers.h"
#include "support/read_file.h"
#include "support/scoped_env.h"
#include "support/sqlite3_cli.h"
#include "support/test_dir.h"
#include "system/helpers.h"

namespace morvellan_server::import::opencode {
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

// The columns the reader takes, as both generations of OpenCode's schema have them.
constexpr const char* kSessionTable =
    " (id TEXT PRIMARY KEY, project_id TEXT, parent_id TEXT, slug TEXT, directory TEXT NOT NULL, title TEXT, "
    "version TEXT, time_created INTEGER NOT NULL, time_updated INTEGER, time_archived INTEGER);";
constexpr const char* kMessageTables =
    "CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, time_created INTEGER NOT NULL, "
    "time_updated INTEGER, data TEXT NOT NULL);"
    "CREATE TABLE part (id TEXT PRIMARY KEY, message_id TEXT NOT NULL, session_id TEXT, time_created INTEGER NOT "
    "NULL, time_updated INTEGER, data TEXT NOT NULL);";
constexpr const char* kSessionMessageTable =
    "CREATE TABLE session_message (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, seq INTEGER NOT NULL, type TEXT "
    "NOT NULL, data TEXT NOT NULL, time_created INTEGER NOT NULL);";

class ImportOpenCode : public morvellan_test::ImportTest {
protected:
    fs::path db = fs::path(std::getenv("XDG_DATA_HOME")) / "opencode/opencode.db";

    void SetUp() override {
        ImportTest::SetUp();
        fs::create_directories(db.parent_path());
    }

    void sql(const std::string& text) { sqlite3_ok(db, text); }

    void session(const std::string& table, const std::string& id, const std::string& extra = "",
                 const std::string& values = "") {
        sql("INSERT INTO " + table + " (id, directory, title, time_created" + extra + ") VALUES ('" + id +
            "', '/work/" + id + "', 'Title " + id + "', 1000" + values + ");");
    }
    void message(const std::string& session, const std::string& id, const std::string& role, int at,
                 const std::vector<std::string>& parts) {
        sql("INSERT INTO message (id, session_id, time_created, data) VALUES ('" + id + "', '" + session + "', " +
            std::to_string(at) + ", '{\"role\":\"" + role + "\"}');");
        int n = 0;
        for (const std::string& part : parts) {
            sql("INSERT INTO part (id, message_id, time_created, data) VALUES ('" + id + "-" + std::to_string(n++) +
                "', '" + id + "', " + std::to_string(at) + ", '" + part + "');");
        }
    }
};

TEST_F(ImportOpenCode, TheDatabaseIsUnderTheDataHomeWhenItIsAbsolute) {
    const fs::path home = fs::path(std::getenv("HOME"));
    struct Case {
        std::optional<std::string> data;
        std::optional<fs::path> want;
    };
    const Case cases[] = {
        {"/data/x", fs::path("/data/x/opencode/opencode.db")},
        {"relative/x", home / ".local/share/opencode/opencode.db"},
        {"", home / ".local/share/opencode/opencode.db"},
        {std::nullopt, home / ".local/share/opencode/opencode.db"},
    };
    for (const Case& c : cases) {
        morvellan_test::ScopedEnv env("XDG_DATA_HOME", c.data);
        EXPECT_EQ(database_path(), c.want) << c.data.value_or("unset");
    }
    morvellan_test::ScopedEnv env("XDG_DATA_HOME", std::nullopt);
    morvellan_test::ScopedEnv no_home("HOME", std::nullopt);
    morvellan_test::ScopedEnv no_profile("USERPROFILE", std::nullopt);
    if (!database_path()) {  // a passwd home would still be found
        EXPECT_TRUE(read_sessions(types::AgentKind::Claude).empty());
        EXPECT_THAT(imports_log(), HasSubstr("OpenCode: no home folder"));
    }
}

// Only a regular file is opened: a folder or a FIFO in its place reads as missing and never waits.
TEST_F(ImportOpenCode, WhatIsNoRegularFileCountsAsMissing) {
    EXPECT_TRUE(read_sessions(types::AgentKind::Claude).empty());
    EXPECT_THAT(imports_log(), HasSubstr("OpenCode: reading " + db.string() + " (exists: false)"));
    ASSERT_EQ(::mkfifo(db.c_str(), 0600), 0);
    EXPECT_TRUE(read_sessions(types::AgentKind::Claude).empty());
    fs::remove(db);
    fs::create_directories(db);
    EXPECT_TRUE(read_sessions(types::AgentKind::Claude).empty());
    EXPECT_THAT(imports_log(), Not(HasSubstr("couldn't read")));
}

TEST_F(ImportOpenCode, NoSessionTableIsNoError) {
    sql("CREATE TABLE other (x);");
    EXPECT_TRUE(read_sessions(types::AgentKind::Claude).empty());
    const std::string log = imports_log();
    EXPECT_THAT(log, HasSubstr("OpenCode: reading " + db.string() + " (exists: true)"));
    EXPECT_THAT(log, HasSubstr("OpenCode: no session or session_v2 table"));
    EXPECT_THAT(log, Not(HasSubstr("couldn't read")));
}

// A session in both generations is read once, from the older table; archived ones never.
TEST_F(ImportOpenCode, BothGenerationsGiveEachLiveSessionOnce) {
    sql(std::string("CREATE TABLE session") + kSessionTable + "CREATE TABLE session_v2" + kSessionTable +
        kMessageTables + kSessionMessageTable);
    session("session", "ses_both");
    session("session", "ses_old");
    session("session", "ses_archived", ", time_archived", ", 5");
    session("session", "ses_child", ", parent_id", ", 'ses_old'");
    sql("INSERT INTO session_v2 (id, directory, title, time_created) VALUES ('ses_both', '/elsewhere', 'v2', 9);");
    session("session_v2", "ses_new");
    session("session_v2", "ses_v2_archived", ", time_archived", ", 5");
    sql("UPDATE session SET title = NULL WHERE id = 'ses_old';");
    const auto read = read_sessions(types::AgentKind::Codex);
    std::vector<std::string> ids;
    for (const auto& c : read) ids.push_back(c.id);
    EXPECT_THAT(ids, ::testing::UnorderedElementsAre("ses_both", "ses_old", "ses_child", "ses_new"));
    for (const auto& c : read) {
        EXPECT_TRUE(c.transcript_only) << c.id;
        EXPECT_EQ(c.agent, types::AgentKind::Codex) << c.id;
        EXPECT_EQ(c.subagent, c.id == "ses_child") << c.id;
        EXPECT_EQ(c.model, std::nullopt);
        if (c.id == "ses_both") {
            EXPECT_EQ(c.folder, "/work/ses_both");
            EXPECT_EQ(c.title, "Title ses_both");
            EXPECT_EQ(c.created_at, 1000);
        }
        if (c.id == "ses_old") {
            EXPECT_EQ(c.title, std::nullopt);
        }
    }
    EXPECT_THAT(imports_log(),
                HasSubstr("OpenCode: tables: session true, session_v2 true, message/part true, session_message true"));
}

TEST_F(ImportOpenCode, OnlyTheNewerTableIsRead) {
    sql(std::string("CREATE TABLE session_v2") + kSessionTable + kSessionMessageTable);
    session("session_v2", "ses_new");
    session("session_v2", "ses_gone", ", time_archived", ", 1");
    const auto read = read_sessions(types::AgentKind::Claude);
    ASSERT_EQ(read.size(), 1U);
    EXPECT_EQ(read[0].id, "ses_new");
    EXPECT_THAT(
        imports_log(),
        HasSubstr("OpenCode: tables: session false, session_v2 true, message/part false, session_message true"));
    EXPECT_THAT(imports_log(), HasSubstr("OpenCode: ses_new (/work/ses_new): 0 messages from session_message"));
}

// The newer store in seq order; a session whose rows there give no text falls back to message/part.
TEST_F(ImportOpenCode, SessionMessagesAndTheirFallback) {
    sql(std::string("CREATE TABLE session") + kSessionTable + kMessageTables + kSessionMessageTable);
    session("session", "ses_a");
    session("session", "ses_b");
    sql("INSERT INTO session_message (id, session_id, seq, type, data, time_created) VALUES "
        "('m3', 'ses_a', 3, 'assistant', '{\"content\":[{\"type\":\"text\",\"text\":\"one\"},"
        "{\"type\":\"tool\",\"text\":\"no\"},{\"type\":\"text\",\"text\":\"two\"}]}', 30),"
        "('m1', 'ses_a', 1, 'user', '{\"text\":\"  first  \"}', 10),"
        "('m2', 'ses_a', 2, 'user', 'not json', 20),"
        "('m4', 'ses_a', 4, 'assistant', '{\"content\":\"a string\"}', 40),"
        "('m5', 'ses_a', 5, 'system', '{\"text\":\"hidden\"}', 50),"
        "('m6', 'ses_a', 6, 'assistant', '{\"content\":[{\"type\":\"text\",\"text\":\"three\"}]}', 60),"
        "('m7', 'ses_a', 7, 'user', '{\"text\":5}', 70),"
        "('b1', 'ses_b', 1, 'user', '{\"text\":\"   \"}', 10);");
    message("ses_b", "msg_1", "user", 100, {R"({"type":"text","text":"from parts"})"});
    const auto read = read_sessions(types::AgentKind::Claude);
    ASSERT_EQ(read.size(), 2U);
    const auto& a = read[0].id == "ses_a" ? read[0] : read[1];
    const auto& b = read[0].id == "ses_a" ? read[1] : read[0];
    EXPECT_EQ(texts(a), (Texts{{kUser, "first"}, {kAssistant, "one\n\ntwo\n\nthree"}}));
    EXPECT_EQ(a.messages[0].created_at, 10);
    EXPECT_EQ(a.messages[1].created_at, 30);
    EXPECT_EQ(texts(b), (Texts{{kUser, "from parts"}}));
    const std::string log = imports_log();
    EXPECT_THAT(log, HasSubstr("OpenCode: ses_a (/work/ses_a): 2 messages from session_message"));
    EXPECT_THAT(log, HasSubstr("OpenCode: ses_b (/work/ses_b): 1 messages from message/part"));
}

// Attached files come as synthetic parts, and ignored ones are not shown: neither reaches the chat.
TEST_F(ImportOpenCode, PartMessagesKeepOnlyVisibleTextParts) {
    sql(std::string("CREATE TABLE session") + kSessionTable + kMessageTables);
    session("session", "ses_p");
    message("ses_p", "msg_1", "user", 100,
            {R"({"type":"text","text":"look at this"})", R"({"type":"text","text":"<file>","synthetic":true})",
             R"({"type":"text","text":"quiet","ignored":true})", R"({"type":"file","text":"f"})", "not json",
             R"({"type":"text","text":7})", R"({"type":"text","text":"and this","synthetic":false})"});
    message("ses_p", "msg_2", "assistant", 200,
            {R"({"type":"reasoning","text":"hmm"})", R"({"type":"text","text":"answer"})"});
    message("ses_p", "msg_3", "system", 250, {R"({"type":"text","text":"not a role we read"})"});
    message("ses_p", "msg_4", "assistant", 300, {R"({"type":"text","text":"more"})"});
    sql("INSERT INTO message (id, session_id, time_created, data) VALUES ('msg_5', 'ses_p', 400, 'broken');");
    const auto read = read_sessions(types::AgentKind::Claude);
    ASSERT_EQ(read.size(), 1U);
    EXPECT_EQ(texts(read[0]), (Texts{{kUser, "look at this\n\nand this"}, {kAssistant, "answer\n\nmore"}}));
    EXPECT_EQ(read[0].messages[1].created_at, 200);
    EXPECT_THAT(
        imports_log(),
        HasSubstr("OpenCode: tables: session true, session_v2 false, message/part true, session_message false"));
}

// Any database error costs the whole source, with the warning's text in imports.log too.
TEST_F(ImportOpenCode, ADatabaseErrorGivesNothingAndBothLines) {
    struct Case {
        std::string name, script, error;
    };
    const Case cases[] = {
        {"null directory",
         "CREATE TABLE session (id TEXT, title TEXT, directory TEXT, time_created INTEGER, parent_id TEXT, "
         "time_archived INTEGER); INSERT INTO session VALUES ('ses_ok', 't', '/w', 1, NULL, NULL), "
         "('ses_null', 't', NULL, 2, NULL, NULL);",
         "invalid column type Null at index 2 (directory)"},
        {"text time",
         "CREATE TABLE session (id TEXT, title TEXT, directory TEXT, time_created, parent_id TEXT, time_archived "
         "INTEGER); INSERT INTO session VALUES ('ses_x', 't', '/w', 'yesterday', NULL, NULL);",
         "invalid column type Text at index 3 (time_created)"},
        {"missing column", "CREATE TABLE session (id TEXT, directory TEXT);", "no such column"},
    };
    for (const Case& c : cases) {
        fs::remove(db);
        sql(c.script);
        EXPECT_TRUE(read_sessions(types::AgentKind::Claude).empty()) << c.name;
        const std::string log = imports_log();
        EXPECT_THAT(log, HasSubstr("OpenCode: couldn't read the database: ")) << c.name;
        EXPECT_THAT(log, HasSubstr(c.error)) << c.name;
    }
}

TEST_F(ImportOpenCode, ATruncatedDatabaseIsAnErrorAndStaysAsItWas) {
    sql(std::string("CREATE TABLE session") + kSessionTable + kMessageTables);
    for (int i = 0; i < 200; ++i) session("session", "ses_" + std::to_string(i));
    fs::resize_file(db, fs::file_size(db) / 3);
    const std::string before = morvellan_test::read_file(db);
    EXPECT_TRUE(read_sessions(types::AgentKind::Claude).empty());
    EXPECT_THAT(imports_log(), HasSubstr("OpenCode: couldn't read the database: "));
    EXPECT_EQ(morvellan_test::read_file(db), before);
}

// Another process holding the database exclusively for 2 s (a rollback journal): the read waits
// and takes everything, and the file is unchanged.
TEST_F(ImportOpenCode, ADatabaseHeldByAWriterIsReadWhole) {
    sql(std::string("PRAGMA journal_mode = DELETE; CREATE TABLE session") + kSessionTable + kMessageTables);
    for (int i = 0; i < 5; ++i) {
        session("session", "ses_" + std::to_string(i));
        message("ses_" + std::to_string(i), "msg_" + std::to_string(i), "user", 1,
                {R"({"type":"text","text":"hello"})"});
    }
    const std::string before = morvellan_test::read_file(db);
    std::vector<ImportedConversation> read;
    {
        morvellan_test::Sqlite3Exclusive holder(db, std::chrono::seconds(2));
        ASSERT_TRUE(holder.held());
        read = read_sessions(types::AgentKind::Claude);
        EXPECT_EQ(holder.wait(), 0);
    }
    EXPECT_EQ(read.size(), 5U);
    EXPECT_THAT(imports_log(), Not(HasSubstr("couldn't read")));
    EXPECT_EQ(morvellan_test::read_file(db), before);
}

// Bytes that are not UTF-8 read as U+FFFD instead of costing the source.
TEST_F(ImportOpenCode, BadBytesInAColumnAreReplaced) {
    sql(std::string("CREATE TABLE session") + kSessionTable + kMessageTables);
    sql("INSERT INTO session (id, directory, title, time_created) VALUES ('ses_b', CAST(X'2F77FF' AS TEXT), "
        "CAST(X'54FE' AS TEXT), 5);");
    sql("INSERT INTO message (id, session_id, time_created, data) VALUES ('m', 'ses_b', 6, '{\"role\":\"user\"}');"
        "INSERT INTO part (id, message_id, time_created, data) VALUES ('p', 'm', 6, "
        "CAST(X'7B2274797065223A2274657874222C2274657874223A2261FF227D' AS TEXT));");
    const auto read = read_sessions(types::AgentKind::Claude);
    ASSERT_EQ(read.size(), 1U);
    EXPECT_EQ(read[0].folder, "/w\xEF\xBF\xBD");
    EXPECT_EQ(read[0].title, "T\xEF\xBF\xBD");
    EXPECT_EQ(texts(read[0]), (Texts{{kUser, "a\xEF\xBF\xBD"}}));
}

// Names reach SQLite as bound values: a hostile one is only a table that does not exist.
TEST_F(ImportOpenCode, ATableNameIsBoundNotSpliced) {
    sql(std::string("CREATE TABLE session") + kSessionTable);
    auto connection = persistence::sqlite::Connection::open(db, persistence::sqlite::OpenMode::ReadOnly);
    ASSERT_TRUE(connection);
    EXPECT_EQ(table_exists(*connection, "session").value_or(false), true);
    auto hostile = table_exists(*connection, "x' OR '1'='1");
    ASSERT_TRUE(hostile);
    EXPECT_FALSE(*hostile);
}

// The pinned OpenCode against the chat-completions stand-in, with the test's own XDG folders: one
// run with an attached file, one whose model calls the task tool (a child session). Its database
// is read as it is, and copies changed with sqlite3: a session archived, one with a null
// directory, and one standing in both generations.
TEST_F(ImportOpenCode, ReadsTheDatabaseThePinnedCliWrites) {
    MV_REQUIRE_PEER(cli, "opencode");
    morvellan_test::ChatCompletionsStandin service, titles;
    morvellan_test::write_opencode_config(service.base_url(), titles.base_url());
    const fs::path project = morvellan_test::test_dir() / "project";
    fs::create_directories(project);
    morvellan_test::write_file(project / "notes.txt", "attached words\n");
    auto run = [&](std::vector<std::string> args) {
        morvellan_test::run_opencode(cli, project, std::move(args), morvellan_test::test_dir() / "tmp");
    };
    ASSERT_NO_FATAL_FAILURE(run({"run", "-f", (project / "notes.txt").string(), "--", "Read the attached notes."}));
    auto call =
        morvellan_test::ChatCompletionsStandin::Answer::stream(morvellan_test::ChatCompletionsStandin::tool_call_stream(
            {{{"index", 0},
              {"id", "call_task"},
              {"type", "function"},
              {"function",
               {{"name", "task"},
                {"arguments", R"({"description":"Greet","prompt":"Say hi.","subagent_type":"general"})"}}}}}));
    call.streamed_only = true;
    service.push(morvellan_test::ChatCompletionsStandin::Route::Chat, std::move(call));
    ASSERT_NO_FATAL_FAILURE(run({"run", "Delegate a greeting."}));

    const auto read = read_sessions(types::AgentKind::Claude);
    ASSERT_EQ(read.size(), 3U) << imports_log();
    std::vector<const ImportedConversation*> children;
    const ImportedConversation* attached = nullptr;
    for (const auto& c : read) {
        EXPECT_TRUE(c.id.starts_with("ses_")) << c.id;
        EXPECT_TRUE(c.transcript_only);
        EXPECT_EQ(c.folder, project.string());
        if (c.subagent) children.push_back(&c);
        // `opencode run` stores a message of several words in quotes.
        if (!c.messages.empty() && c.messages[0].text.find("Read the attached") != std::string::npos) attached = &c;
    }
    ASSERT_EQ(children.size(), 1U);
    ASSERT_NE(attached, nullptr) << imports_log();
    // The file's text came as a synthetic part: never in the chat.
    for (const auto& m : attached->messages) EXPECT_EQ(m.text.find("attached words"), std::string::npos) << m.text;
    EXPECT_EQ(texts(*attached)[0], (std::pair{kUser, std::string("\"Read the attached notes.\"")}));
    EXPECT_EQ(attached->messages.back().text, "Hello from the stand-in.");
    EXPECT_THAT(imports_log(),
                HasSubstr("OpenCode: tables: session true, session_v2 false, message/part true, session_message true"));
    EXPECT_THAT(imports_log(), HasSubstr("messages from message/part"));
    const auto kept = read_conversations(types::ImportSource::OpenCode, types::AgentKind::Claude);
    EXPECT_EQ(std::count_if(kept.begin(), kept.end(), [](const auto& c) { return c.subagent; }), 1);

    // Copies changed with sqlite3, read in place of the original.
    const fs::path original = db.parent_path() / "original.db";
    sqlite3_ok(db, "VACUUM INTO '" + original.string() + "';");
    struct Copy {
        std::string name, change;
        std::size_t sessions;
        bool error;
    };
    const std::string first = "(SELECT id FROM session ORDER BY time_created LIMIT 1)";
    const Copy copies[] = {
        {"archived", "UPDATE session SET time_archived = 1 WHERE id = " + first + ";", 2, false},
        {"null directory",
         "CREATE TABLE s2 AS SELECT * FROM session; DROP TABLE session; CREATE TABLE session AS SELECT * FROM s2; "
         "UPDATE session SET directory = NULL WHERE id = " +
             first + ";",
         0, true},
        {"both generations",
         "CREATE TABLE session_v2 AS SELECT * FROM session; UPDATE session_v2 SET title = 'v2', directory = '/v2';"
         "INSERT INTO session_v2 (id, title, directory, time_created) VALUES ('ses_only_v2', 'new', '/v2', 1);",
         4, false},
    };
    for (const Copy& c : copies) {
        fs::remove(db);
        fs::copy_file(original, db);
        sqlite3_ok(db, c.change);
        const std::string before = morvellan_test::read_file(db);
        const std::size_t logged = imports_log().size();
        const auto again = read_sessions(types::AgentKind::Claude);
        EXPECT_EQ(again.size(), c.sessions) << c.name;
        EXPECT_EQ(imports_log().substr(logged).find("couldn't read the database") != std::string::npos, c.error)
            << c.name;
        // A session of both tables is taken from the older one.
        for (const auto& conversation : again) {
            if (conversation.id != "ses_only_v2") {
                EXPECT_NE(conversation.folder, "/v2") << c.name;
            }
        }
        EXPECT_EQ(morvellan_test::read_file(db), before) << c.name;
    }
}

}  // namespace
}  // namespace morvellan_server::import::opencode
