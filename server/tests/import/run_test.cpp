#include "import/run.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "folders.h"
#include "import/import_fixture.h"
#include "import/read.h"
#include "json/codec.h"
#include "json/value.h"
#include "persistence/store/settings_changes.h"
#include "persistence/store/store.h"
#include "server.h"
#include "support/peers.h"
#include "support/read_file.h"
#include "support/result_assert.h"
#include "support/scoped_env.h"
#include "support/sqlite3_cli.h"
#include "support/test_dir.h"
#include "system/process/process.h"
#include "threads/ops.h"

namespace morvellan_server::import {
namespace {

namespace fs = std::filesystem;
using json::Value;
using ::testing::HasSubstr;
using ::testing::Not;
using types::Role;

// What the import works with, from the server the test built.
ImportServices parts_of(Server& server) { return {*server.store, server.chats_dir}; }

std::shared_ptr<Server> make_server(const fs::path& home) {
    ServerStartUp start = ServerStartUp::standard();
    start.spawn = [](const char*, std::function<void()>) {};
    start.probe_scopes = [] {};
    start.spawn_system_json_writer = [](const fs::path&) {};
    auto created = Server::create(
        Folders::create(home / ".config", home / ".local/share", home / ".cache"), home / "app-local",
        [](events::AgentEventPayload) {}, start);
    if (!created) ADD_FAILURE() << created.error();
    return created ? *created : nullptr;
}

// One Claude transcript line of a turn.
std::string turn_line(const std::string& type, const std::string& session, const std::string& folder,
                      const std::string& text) {
    Value content = type == "user" ? Value(text) : Value::array({{{"type", "text"}, {"text", text}}});
    return Value{{"type", type},
                 {"sessionId", session},
                 {"cwd", folder},
                 {"timestamp", "2026-02-03T04:05:06Z"},
                 {"message", {{"role", type}, {"content", content}}}}
               .dump() +
           "\n";
}

TEST(ImportRunner, PushMessageTrimsAndJoinsOnlyAssistantTexts) {
    struct Step {
        Role role;
        std::string text;
        std::int64_t at;
    };
    struct Case {
        std::vector<Step> steps;
        std::vector<ImportedMessage> messages;
    };
    const std::vector<Case> cases = {
        {{{Role::User, " \t\n", 1}, {Role::Assistant, "\u3000", 2}}, {}},
        {{{Role::User, "  hi \n", 1}}, {{"hi", 1, Role::User}}},
        {{{Role::User, "a", 1}, {Role::User, "b", 2}}, {{"a", 1, Role::User}, {"b", 2, Role::User}}},
        {{{Role::Assistant, "one", 1}, {Role::Assistant, "  ", 2}, {Role::Assistant, " two ", 3}},
         {{"one\n\ntwo", 1, Role::Assistant}}},
        {{{Role::Assistant, "one", 1}, {Role::User, "q", 2}, {Role::Assistant, "two", 3}},
         {{"one", 1, Role::Assistant}, {"q", 2, Role::User}, {"two", 3, Role::Assistant}}},
    };
    for (const Case& c : cases) {
        std::vector<ImportedMessage> messages;
        for (const Step& s : c.steps) push_message(messages, s.role, s.text, s.at);
        EXPECT_EQ(messages, c.messages) << c.steps.size() << " steps, first " << c.steps.front().text;
    }
}

TEST(ImportRunner, OnlyPlainSessionIdsCanBeResumed) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"0a1b2c3d-4e5f-6789-abcd-ef0123456789", true},
        {"ses_ABC_9", true},
        {std::string(128, 'a'), true},
        {std::string(129, 'a'), false},
        {"", false},
        {"-rf", false},
        {"--resume", false},
        {"a b", false},
        {"../x", false},
        {std::string("a\0b", 3), false},
        {"\xc3\xa9t\xc3\xa9", false},
    };
    for (const auto& [id, usable] : cases) EXPECT_EQ(usable_session_id(id), usable) << id;
}

TEST(ImportRunner, AScanIsWrittenWithItsFourMembersInOrder) {
    EXPECT_EQ(json::to_text(ImportScan{types::ImportSource::Antigravity, 3, 2, 1}),
              R"({"kind":"antigravity","found":3,"new":2,"subagents":1})");
}

TEST(ImportRunner, AChatIsTitledByTheConversationElseItsFirstUserText) {
    struct Case {
        std::optional<std::string> title;
        std::vector<ImportedMessage> messages;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"  Kept as given ", {{"ignored", 1, Role::User}}, "  Kept as given "},
        {" \n ",
         {{"answer", 1, Role::Assistant}, {"@src/main.cpp fix the build\nmore", 2, Role::User}},
         "fix the build"},
        {std::nullopt, {{"```", 1, Role::User}, {"second user text", 2, Role::User}}, "Imported conversation"},
        {std::nullopt, {{"only the agent", 1, Role::Assistant}}, "Imported conversation"},
    };
    for (const Case& c : cases) {
        ImportedConversation conversation;
        conversation.title = c.title;
        conversation.messages = c.messages;
        EXPECT_EQ(thread_from_conversation(conversation, std::nullopt).title, c.expected);
    }
}

TEST(ImportRunner, AResumableConversationBindsItsSessionAndATranscriptCarriesItsKey) {
    ImportedConversation conversation;
    conversation.id = "key-1";
    conversation.model = "m";
    conversation.created_at = 1234;
    conversation.agent = types::AgentKind::Antigravity;
    conversation.messages = {{"q", 1200, Role::User}, {"a", 1230, Role::Assistant}};
    for (const bool transcript : {false, true}) {
        conversation.transcript_only = transcript;
        const types::Thread chat = thread_from_conversation(conversation, "project-1");
        EXPECT_EQ(chat.id.size(), 36U);
        EXPECT_EQ(chat.projectId, "project-1");
        EXPECT_EQ(chat.agent, types::AgentKind::Antigravity);
        EXPECT_EQ(chat.model, "m");
        EXPECT_EQ(chat.accessMode, types::AccessMode::FullAccess);
        EXPECT_EQ(chat.sessionId, transcript ? std::nullopt : std::optional<std::string>("key-1"));
        EXPECT_EQ(chat.importedFrom, transcript ? std::optional<std::string>("key-1") : std::nullopt);
        EXPECT_EQ(chat.contextPending, transcript);
        EXPECT_EQ(chat.createdAt, 1234U);
        EXPECT_EQ(chat.position, -1234);
        ASSERT_EQ(chat.messages.size(), 2U);
        EXPECT_EQ(chat.messages[1].text, "a");
        EXPECT_EQ(chat.messages[1].role, Role::Assistant);
        EXPECT_EQ(chat.messages[1].createdAt, 1230U);
        EXPECT_EQ(chat.messages[1].status, types::MessageStatus::Complete);
        EXPECT_NE(chat.messages[0].id, chat.messages[1].id);
        EXPECT_FALSE(chat.goal || chat.effort || chat.folderId || chat.parent || chat.planMode || chat.pinned);
    }
}

class ImportRunnerServer : public morvellan_test::ImportTest {
protected:
    void SetUp() override {
        ImportTest::SetUp();
        server_ = make_server(home());
        ASSERT_TRUE(server_);
        logging::files::imports_sink().set_level(logging::LogLevel::Info);
    }

    Server& server() { return *server_; }
    fs::path projects = morvellan_test::test_dir() / "claude/projects";
    morvellan_test::ScopedEnv config{"CLAUDE_CONFIG_DIR", (morvellan_test::test_dir() / "claude").string()};

    void transcript(const std::string& file, const std::string& session, const std::string& folder,
                    const std::string& text = "please help") {
        write(projects / "p" / file,
              turn_line("user", session, folder, text) + turn_line("assistant", session, folder, "done: " + text));
    }

    std::map<std::string, types::Thread> chats_by_session() {
        std::map<std::string, types::Thread> out;
        for (auto& chat : server_->store->snapshot_threads()) out.emplace(chat.sessionId.value_or(""), chat);
        return out;
    }

private:
    std::shared_ptr<Server> server_;
};

// The folders a conversation ran in decide its project; what cannot be resumed, is a sub-agent
// run, or is the application's own chat is left out; a second pass finds everything present.
TEST_F(ImportRunnerServer, ImportsEachNewConversationOnceUnderItsFolder) {
    const fs::path base = morvellan_test::test_dir();
    const fs::path a = base / "work/a";
    const fs::path b = base / "work/b";
    fs::create_directories(a);
    fs::create_directories(b);
    fs::create_directories(base / "cwd/relative/dir");
    fs::create_directories(home() / ".t3/scratch/x");
    morvellan_test::ScopedCwd cwd(base / "cwd");
    const types::Project known = *server().store->update_settings(persistence::store::settings_changes::add_project(
        *threads::ops::project_for_folder(b.string()), /*activate=*/true));

    transcript("a1.jsonl", "s-a1", a.string(), "first in a");
    transcript("a2.jsonl", "s-a2", a.string() + "/", "second in a");
    transcript("b.jsonl", "s-b", b.string());
    transcript("gone.jsonl", "s-gone", (base / "missing").string());
    transcript("rel.jsonl", "s-rel", "relative/dir");
    transcript("nul.jsonl", "s-nul", std::string(a.string()) + std::string("\0x", 2));
    transcript("scratch.jsonl", "s-scratch", (home() / ".t3/scratch/x").string());
    transcript("own.jsonl", "s-own", (server().chats_dir / "c1").string());
    transcript("dash.jsonl", "-rf", a.string());
    transcript("space.jsonl", "a b", a.string());
    transcript("dup1.jsonl", "s-dup", a.string());
    transcript("dup2.jsonl", "s-dup", a.string());
    write(projects / "p/quiet.jsonl", turn_line("assistant", "s-quiet", a.string(), "no one asked"));
    write(projects / "p/s-a1/subagents/agent-1.jsonl", turn_line("user", "s-a1", a.string(), "sub"));

    EXPECT_EQ(scan(parts_of(server()), types::ImportSource::Claude),
              (ImportScan{types::ImportSource::Claude, 9, 9, 1}));
    MV_ASSERT_OK_AND_ASSIGN(const std::uint32_t added, run_import(parts_of(server()), {types::ImportSource::Claude}));
    EXPECT_EQ(added, 8U);

    auto chats = chats_by_session();
    ASSERT_EQ(chats.size(), 8U);
    const auto settings = server().store->read_settings();
    EXPECT_EQ(settings.activeProjectId, known.id);
    ASSERT_EQ(settings.projects.size(), 2U);
    const types::Project& made = settings.projects[1];
    EXPECT_EQ(made.path, fs::canonical(a).string());
    for (const char* id : {"s-a1", "s-a2", "s-dup"}) EXPECT_EQ(chats.at(id).projectId, made.id) << id;
    EXPECT_EQ(chats.at("s-b").projectId, known.id);
    for (const char* id : {"s-gone", "s-rel", "s-nul", "s-scratch"}) EXPECT_FALSE(chats.at(id).projectId) << id;
    const types::Thread& first = chats.at("s-a1");
    EXPECT_EQ(first.title, "first in a");
    EXPECT_EQ(first.accessMode, types::AccessMode::FullAccess);
    EXPECT_FALSE(first.contextPending || first.importedFrom);
    ASSERT_EQ(first.messages.size(), 2U);
    EXPECT_EQ(first.messages[1].text, "done: first in a");

    const std::string log = imports_log();
    for (const std::string& expected : std::vector<std::string>{
             "Claude: scan started",
             "import started: [Claude]",
             "Claude: skipped s-a1: sub-agent run",
             "Claude: skipped s-own: a Morvellan chat",
             "Claude: skipped -rf: not a usable session id",
             "Claude: skipped a b: not a usable session id",
             "Claude: skipped s-dup: imported from another source",
             "Claude: 9 found, 9 new, 1 sub-agent runs",
             "Claude: importing s-a1 into project " + a.string(),
             "Claude: importing s-rel as a chat (relative/dir)",
             "import finished: 8 threads added",
         }) {
        EXPECT_THAT(log, HasSubstr(expected));
    }
    EXPECT_THAT(log, HasSubstr(": no user message"));

    EXPECT_EQ(scan(parts_of(server()), types::ImportSource::Claude),
              (ImportScan{types::ImportSource::Claude, 9, 0, 1}));
    MV_ASSERT_OK_AND_ASSIGN(const std::uint32_t again,
                            run_import(parts_of(server()), {types::ImportSource::Claude, types::ImportSource::Claude}));
    EXPECT_EQ(again, 0U);
    EXPECT_THAT(imports_log(), HasSubstr("Claude: skipped s-a1: already in Morvellan"));
    EXPECT_EQ(server().store->snapshot_threads().size(), 8U);
}

// A database that cannot be read costs its own source only: both its lines, no chat of it, and the
// other sources still imported. A folder whose bytes were not UTF-8 names no project, even when the
// replaced text names a folder that exists.
TEST_F(ImportRunnerServer, ABrokenDatabaseCostsOnlyItsOwnSource) {
    const fs::path opencode = fs::path(std::getenv("XDG_DATA_HOME")) / "opencode/opencode.db";
    const fs::path t3 = home() / ".t3/userdata/statev2.sqlite";
    fs::create_directories(opencode.parent_path());
    fs::create_directories(t3.parent_path());
    morvellan_test::sqlite3_ok(opencode,
                               "CREATE TABLE session (id TEXT, title TEXT, directory TEXT, time_created INTEGER, "
                               "parent_id TEXT, time_archived INTEGER);"
                               "INSERT INTO session VALUES ('ses_1', 't', '/w', 1, NULL, NULL), "
                               "('ses_2', 't', NULL, 2, NULL, NULL);");
    morvellan_test::sqlite3_ok(t3,
                               "CREATE TABLE projection_projects (project_id TEXT, workspace_root TEXT);"
                               "CREATE TABLE filler (x TEXT);" +
                                   std::string(200, ' ') + "INSERT INTO filler VALUES (hex(randomblob(20000)));");
    fs::resize_file(t3, fs::file_size(t3) / 2);
    const std::string opencode_before = morvellan_test::read_file(opencode);
    const std::string t3_before = morvellan_test::read_file(t3);
    const fs::path real = morvellan_test::test_dir() / "work/a";
    const fs::path lookalike = morvellan_test::test_dir() / "work/a\xEF\xBF\xBD";
    fs::create_directories(real);
    fs::create_directories(lookalike);
    transcript("ok.jsonl", "s-ok", real.string());

    MV_ASSERT_OK_AND_ASSIGN(const std::uint32_t added,
                            run_import(parts_of(server()), {types::ImportSource::OpenCode, types::ImportSource::T3,
                                                            types::ImportSource::Claude}));
    EXPECT_EQ(added, 1U);
    const std::string log = imports_log();
    EXPECT_THAT(log, HasSubstr("OpenCode: couldn't read the database: invalid column type Null"));
    EXPECT_THAT(log, HasSubstr("T3: couldn't read the database: "));
    EXPECT_THAT(log, HasSubstr("import finished: 1 threads added"));
    EXPECT_EQ(morvellan_test::read_file(opencode), opencode_before);
    EXPECT_EQ(morvellan_test::read_file(t3), t3_before);

    fs::remove(opencode);
    morvellan_test::sqlite3_ok(
        opencode,
        "CREATE TABLE session (id TEXT, title TEXT, directory TEXT, time_created INTEGER, "
        "parent_id TEXT, time_archived INTEGER);"
        "CREATE TABLE message (id TEXT, session_id TEXT, time_created INTEGER, data TEXT);"
        "CREATE TABLE part (id TEXT, message_id TEXT, time_created INTEGER, data TEXT);"
        "INSERT INTO session VALUES ('ses_bad', 't', CAST(X'" +
            [&] {
                std::string hex;
                for (const unsigned char c : real.string()) {
                    const char* digits = "0123456789ABCDEF";
                    hex += digits[c >> 4];
                    hex += digits[c & 15];
                }
                return hex;
            }() +
            "FF' AS TEXT), 5, NULL, NULL);"
            "INSERT INTO message VALUES ('m', 'ses_bad', 5, '{\"role\":\"user\"}');"
            "INSERT INTO part VALUES ('p', 'm', 5, '{\"type\":\"text\",\"text\":\"hi\"}');");
    MV_ASSERT_OK_AND_ASSIGN(const std::uint32_t again, run_import(parts_of(server()), {types::ImportSource::OpenCode}));
    EXPECT_EQ(again, 1U);
    bool found = false;
    for (const auto& chat : server().store->snapshot_threads()) {
        if (chat.importedFrom != "ses_bad") continue;
        found = true;
        EXPECT_FALSE(chat.projectId) << "a replaced folder named a project";
        EXPECT_TRUE(chat.contextPending);
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(server().store->read_settings().projects.size(), 1U);
}

TEST_F(ImportRunnerServer, NoSourcesAndUnreadSourcesAddNothing) {
    MV_ASSERT_OK_AND_ASSIGN(const std::uint32_t none, run_import(parts_of(server()), {}));
    EXPECT_EQ(none, 0U);
    MV_ASSERT_OK_AND_ASSIGN(const std::uint32_t unread,
                            run_import(parts_of(server()), {types::ImportSource::Codex, types::ImportSource::T3,
                                                            types::ImportSource::OpenCode}));
    EXPECT_EQ(unread, 0U);
    const std::string log = imports_log();
    EXPECT_THAT(log, HasSubstr("import started: []"));
    EXPECT_THAT(log, HasSubstr("import finished: 0 threads added"));
    EXPECT_THAT(log, HasSubstr("import started: [Codex, T3, OpenCode]"));
    EXPECT_THAT(log, HasSubstr("OpenCode: read 0 conversations, 0 with a user message"));
    EXPECT_TRUE(server().store->snapshot_threads().empty());
}

// A session the pinned Claude Code held in a git folder: found, imported once under that folder's
// project, bound to its session, and new no more.
TEST_F(ImportRunnerServer, ARealSessionIsImportedOnceUnderItsFolder) {
    MV_REQUIRE_PEER(cli, "claude");
    const fs::path repo = morvellan_test::test_dir() / "repo";
    fs::create_directories(repo);
    system::process::Command git;
    git.program = "git";
    git.arg("init").arg("-q").arg(repo.string());
    git.stdin_stream = system::process::NullStream{};
    MV_ASSERT_OK_AND_ASSIGN(const auto initialised, system::process::run_to_exit(git));
    ASSERT_TRUE(initialised.success());
    morvellan_test::RealClaude claude(cli, repo);
    ASSERT_NO_FATAL_FAILURE(claude.run("hello there"));

    EXPECT_EQ(scan(parts_of(server()), types::ImportSource::Claude),
              (ImportScan{types::ImportSource::Claude, 1, 1, 0}));
    MV_ASSERT_OK_AND_ASSIGN(const std::uint32_t added, run_import(parts_of(server()), {types::ImportSource::Claude}));
    EXPECT_EQ(added, 1U);
    EXPECT_EQ(scan(parts_of(server()), types::ImportSource::Claude),
              (ImportScan{types::ImportSource::Claude, 1, 0, 0}));

    const auto chats = server().store->snapshot_threads();
    ASSERT_EQ(chats.size(), 1U);
    const types::Thread& chat = chats[0];
    EXPECT_EQ(chat.sessionId, claude.session);
    EXPECT_EQ(chat.accessMode, types::AccessMode::FullAccess);
    EXPECT_EQ(chat.title, "hello there");
    ASSERT_EQ(chat.messages.size(), 2U);
    EXPECT_EQ(chat.messages[1].text, "Hello from the stand-in.");
    const auto settings = server().store->read_settings();
    ASSERT_EQ(settings.projects.size(), 1U);
    EXPECT_EQ(settings.projects[0].path, fs::canonical(repo).string());
    EXPECT_EQ(chat.projectId, settings.projects[0].id);
}

// Each import alone would find all of them new: together they must still store each once.
TEST_F(ImportRunnerServer, TwoImportsAtOnceStoreOneSetOfChats) {
    constexpr int kConversations = 60;
    for (int i = 0; i < kConversations; ++i) transcript(std::to_string(i) + ".jsonl", "s-" + std::to_string(i), "/");
    std::vector<std::uint32_t> added(2, 0);
    std::vector<std::thread> imports;
    for (std::size_t i = 0; i < added.size(); ++i) {
        imports.emplace_back([&, i] {
            auto r = run_import(parts_of(server()), {types::ImportSource::Claude});
            added[i] = r ? *r : 1000;
        });
    }
    for (auto& t : imports) t.join();
    EXPECT_EQ(added[0] + added[1], static_cast<std::uint32_t>(kConversations));
    EXPECT_EQ(server().store->snapshot_threads().size(), static_cast<std::size_t>(kConversations));
}

// Claude records the folder it ran in with its links resolved: the application's own chat is still
// its own when its data folder is reached through a link, and once deleted it does not come back; a
// T3 scratch folder under a linked home gives no project.
TEST_F(ImportRunnerServer, TheApplicationsOwnChatIsKnownThroughALinkedFolder) {
    const fs::path linked = morvellan_test::test_dir() / "linked-home";
    fs::create_symlink(home(), linked);
    const std::shared_ptr<Server> through_link = make_server(linked);
    ASSERT_TRUE(through_link);
    ASSERT_EQ(through_link->chats_dir, linked / "app-local/chats");
    fs::create_directories(home() / "app-local/chats/c1");
    fs::create_directories(home() / ".t3/scratch/x");
    const fs::path real_home = fs::canonical(home());
    transcript("own.jsonl", "s-own", (real_home / "app-local/chats/c1").string());
    transcript("scratch.jsonl", "s-scratch", (real_home / ".t3/scratch/x").string());
    morvellan_test::ScopedEnv linked_home("HOME", linked.string());

    EXPECT_EQ(scan(parts_of(*through_link), types::ImportSource::Claude),
              (ImportScan{types::ImportSource::Claude, 1, 1, 0}));
    fs::remove_all(home() / "app-local/chats/c1");
    MV_ASSERT_OK_AND_ASSIGN(const std::uint32_t added,
                            run_import(parts_of(*through_link), {types::ImportSource::Claude}));
    EXPECT_EQ(added, 1U);
    EXPECT_THAT(imports_log(), HasSubstr("Claude: skipped s-own: a Morvellan chat"));
    const auto chats = through_link->store->snapshot_threads();
    ASSERT_EQ(chats.size(), 1U);
    EXPECT_EQ(chats[0].sessionId, "s-scratch");
    EXPECT_FALSE(chats[0].projectId);
    EXPECT_TRUE(through_link->store->read_settings().projects.empty());
}

constexpr const char* kChildHome = "MORVELLAN_IMPORT_CHILD_HOME";
constexpr int kReportFd = 3;
constexpr int kKilledConversations = 2000;

void report(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(kReportFd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::_Exit(4);
}

// The child of the test below: one import of everything its home holds, reported as it starts and
// as it ends.
TEST(ImportRunnerKillChild, ImportsUntilKilled) {
    const char* home = std::getenv(kChildHome);
    if (home == nullptr) GTEST_SKIP() << "only run by the kill test";
    morvellan_test::ScopedEnv config("CLAUDE_CONFIG_DIR", (fs::path(home) / "claude").string());
    const std::shared_ptr<Server> server = make_server(home);
    if (!server) std::_Exit(3);
    report("started");
    auto added = run_import(parts_of(*server), {types::ImportSource::Claude});
    if (!added) std::_Exit(5);
    report("done " + std::to_string(*added));
    std::_Exit(0);
}

constexpr const char* kTwinHome = "MORVELLAN_IMPORT_TWIN_HOME";
constexpr int kTwinConversations = 300;
constexpr int kGoFd = 4;

// One of the two processes of the test below: an import of everything the shared home holds.
TEST(ImportRunnerTwinChild, ImportsTheSharedHome) {
    const char* home = std::getenv(kTwinHome);
    if (home == nullptr) GTEST_SKIP() << "only run by the two-process test";
    morvellan_test::ScopedEnv config("CLAUDE_CONFIG_DIR", (fs::path(home) / "claude").string());
    const std::shared_ptr<Server> server = make_server(home);
    if (!server) std::_Exit(3);
    // Both stores are loaded before either imports, as in two shells started on one folder.
    report("ready");
    char go = 0;
    if (::read(kGoFd, &go, 1) != 1) std::_Exit(6);
    auto added = run_import(parts_of(*server), {types::ImportSource::Claude});
    if (!added) std::_Exit(5);
    report("done " + std::to_string(*added));
    std::_Exit(0);
}

// Two processes on one data folder, each with its own store, import the same transcripts: each
// conversation is stored once.
TEST(ImportRunnerTwoProcesses, ImportTheSameConversationsOnce) {
    const fs::path home = morvellan_test::test_dir() / "shared-home";
    const fs::path work = morvellan_test::test_dir() / "work";
    fs::create_directories(work);
    for (int i = 0; i < kTwinConversations; ++i) {
        const std::string id = "s-" + std::to_string(i);
        const fs::path path = home / "claude/projects/p" / (id + ".jsonl");
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << turn_line("user", id, work.string(), "task " + std::to_string(i))
                                              << turn_line("assistant", id, work.string(), "done");
    }
    // The folder and its database made first, as a shell's start-up does, so that both open one.
    const fs::path data = home / ".local/share/morvellan";
    MV_ASSERT_OK(persistence::store::open_store(data));
    const std::string tmp = (morvellan_test::test_dir() / "child-tmp").string();
    fs::create_directories(tmp);
    int fds[2], go[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < 2; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::dup2(fds[1], kReportFd);
            ::dup2(go[0], kGoFd);
            const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            ::dup2(null, STDOUT_FILENO);
            ::setenv(kTwinHome, home.c_str(), 1);
            ::setenv("TMPDIR", tmp.c_str(), 1);
            char self[] = "/proc/self/exe";
            char filter[] = "--gtest_filter=ImportRunnerTwinChild.ImportsTheSharedHome";
            char* argv[] = {self, filter, nullptr};
            ::execv(self, argv);
            std::_Exit(127);
        }
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    }
    ::close(fds[1]);
    ::close(go[0]);
    // Until both are ready (a hang guard only), then both at once.
    std::string reports;
    char buffer[256];
    pollfd ready{fds[0], POLLIN, 0};
    while (std::count(reports.begin(), reports.end(), '\n') < 2 && ::poll(&ready, 1, 120000) == 1) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        reports.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(reports, "ready\nready\n");
    ASSERT_EQ(::write(go[1], "gg", 2), 2);
    ::close(go[1]);
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        reports.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    std::uint32_t added = 0;
    for (std::size_t at = reports.find("done "); at != std::string::npos; at = reports.find("done ", at + 1))
        added += static_cast<std::uint32_t>(std::stoul(reports.substr(at + 5)));
    EXPECT_EQ(added, static_cast<std::uint32_t>(kTwinConversations)) << reports;

    MV_ASSERT_OK_AND_ASSIGN(const auto reopened, persistence::store::open_store(data));
    EXPECT_EQ(reopened->snapshot_threads().size(), static_cast<std::size_t>(kTwinConversations));
}

// SIGKILL at a random moment of an import: the database opens, passes its check, and holds all of
// the import's chats or none.
TEST(ImportRunnerKill, AKilledImportLeavesAllChatsOrNone) {
    std::random_device device;
    const unsigned seed = device();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const fs::path home = morvellan_test::test_dir() / "child-home";
    const fs::path work = morvellan_test::test_dir() / "work";
    fs::create_directories(work);
    for (int i = 0; i < kKilledConversations; ++i) {
        const std::string id = "s-" + std::to_string(i);
        const fs::path path = home / "claude/projects/p" / (id + ".jsonl");
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << turn_line("user", id, work.string(), "task " + std::to_string(i))
                                              << turn_line("assistant", id, work.string(), "done");
    }
    const fs::path data = home / ".local/share/morvellan";
    const std::string tmp = (morvellan_test::test_dir() / "child-tmp").string();
    fs::create_directories(tmp);
    std::size_t finished = 0;
    std::chrono::milliseconds whole{0};
    for (int round = 0; round < 7; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        fs::remove_all(data);
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::dup2(fds[1], kReportFd);
            const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            ::dup2(null, STDOUT_FILENO);
            ::setenv(kChildHome, home.c_str(), 1);
            ::setenv("TMPDIR", tmp.c_str(), 1);
            char self[] = "/proc/self/exe";
            char filter[] = "--gtest_filter=ImportRunnerKillChild.ImportsUntilKilled";
            char* argv[] = {self, filter, nullptr};
            ::execv(self, argv);
            std::_Exit(127);
        }
        ::close(fds[1]);
        ASSERT_GT(pid, 0);
        // Until the import starts (a hang guard only), then a random moment of it.
        std::string reports;
        char buffer[256];
        pollfd ready{fds[0], POLLIN, 0};
        if (::poll(&ready, 1, 120000) == 1) {
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n > 0) reports.append(buffer, static_cast<std::size_t>(n));
        }
        EXPECT_THAT(reports, HasSubstr("started"));
        const auto started = std::chrono::steady_clock::now();
        if (round == 0) {
            // Run to its end once, to learn how long an import takes here.
            ready.revents = 0;
            while (reports.find("done") == std::string::npos && ::poll(&ready, 1, 300000) == 1) {
                const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
                if (n <= 0) break;
                reports.append(buffer, static_cast<std::size_t>(n));
            }
            ASSERT_THAT(reports, HasSubstr("done 2000"));
            whole = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        } else {
            // Most kills fall in the import's last part, where the chats are stored.
            const auto at = whole.count() * std::uniform_int_distribution<int>(40, 110)(random) / 100;
            std::this_thread::sleep_for(std::chrono::milliseconds(at));
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
            reports.append(buffer, static_cast<std::size_t>(n));
        ::close(fds[0]);
        const bool done = reports.find("done") != std::string::npos;
        finished += done ? 1 : 0;

        auto opened = persistence::store::open_store(data);
        MV_ASSERT_OK(opened);
        const std::size_t stored = (*opened)->snapshot_threads().size();
        EXPECT_TRUE(stored == 0 || stored == static_cast<std::size_t>(kKilledConversations)) << stored;
        if (done) {
            EXPECT_EQ(stored, static_cast<std::size_t>(kKilledConversations));
        }
        opened->reset();
        EXPECT_EQ(morvellan_test::sqlite3_ok(data / "morvellan.db", "PRAGMA integrity_check;"), "ok\n");
    }
    std::cout << "an import took " << whole.count() << " ms; " << finished - 1 << " of 6 finished before the kill\n";
}

}  // namespace
}  // namespace morvellan_server::import
