#include "persistence/store/internal/legacy_files.h"

#include <gtest/gtest.h>

#include <fstream>

#include "persistence/store/store.h"
#include "persistence/store/store_fixture.h"
#include "support/result_assert.h"

namespace morvellan_server::persistence::store {
namespace {

namespace fs = std::filesystem;
using morvellan_test::chat;

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

using Names = std::vector<std::string>;

class MoveStoreFiles : public morvellan_test::StoreTest {
protected:
    static fs::path old_folder() { return morvellan_test::test_dir() / "config" / "dev.morvellan.ade"; }

    // A database whose last commits are still in its WAL, as a run that stopped without closing
    // leaves it: the files are copied while the store holding them is open.
    void leave_database_with_wal(const fs::path& folder) {
        const fs::path live = morvellan_test::test_dir() / "live";
        {
            auto opened = store::open_store(live);
            MV_ASSERT_OK(opened);
            ASSERT_TRUE((*opened)->insert_threads({chat("kept", 1000, 2)}));
            ASSERT_GT(fs::file_size(live / "morvellan.db-wal"), 0u);
            fs::create_directories(folder);
            for (const char* name : {"morvellan.db", "morvellan.db-wal", "morvellan.db-shm"}) {
                fs::copy_file(live / name, folder / name);
            }
        }
        fs::remove_all(live);
    }
};

TEST_F(MoveStoreFiles, DatabaseMovesWithItsWalAndTheOldFolderGoes) {
    leave_database_with_wal(old_folder());
    fs::remove(old_folder() / "morvellan.db-shm");  // a missing companion is passed over
    ASSERT_TRUE(store::move_store_files(old_folder(), data()));
    EXPECT_FALSE(fs::exists(old_folder()));
    EXPECT_EQ(names(data()), (Names{"morvellan.db", "morvellan.db-wal"}));
    EXPECT_EQ(fs::status(data()).permissions(), fs::perms::owner_all);
    open();
    ASSERT_TRUE(store().find_thread("kept"));
    EXPECT_EQ(store().find_thread("kept")->messages.size(), 2u);
}

TEST_F(MoveStoreFiles, EveryListedFileMovesAndOthersStay) {
    for (const char* name : {"morvellan.db", "morvellan.db-wal", "morvellan.db-shm", "settings.json", "threads.json",
                             "settings.json.bak", "threads.json.bak", "window-state.json"}) {
        write(old_folder() / name, name);
    }
    ASSERT_TRUE(store::move_store_files(old_folder(), data()));
    EXPECT_EQ(names(old_folder()), (Names{"window-state.json"}));
    EXPECT_EQ(names(data()), (Names{"morvellan.db", "morvellan.db-shm", "morvellan.db-wal", "settings.json",
                                    "settings.json.bak", "threads.json", "threads.json.bak"}));
}

TEST_F(MoveStoreFiles, NothingMovesWhenTheDataFolderHasADatabase) {
    write(old_folder() / "morvellan.db", "old");
    write(old_folder() / "settings.json", "{}");
    write(data() / "morvellan.db", "new");
    ASSERT_TRUE(store::move_store_files(old_folder(), data()));
    EXPECT_EQ(names(old_folder()), (Names{"morvellan.db", "settings.json"}));
    EXPECT_EQ(names(data()), (Names{"morvellan.db"}));
}

TEST_F(MoveStoreFiles, SameFolderOrNoOldFolderDoesNothing) {
    write(data() / "settings.json", "{}");
    ASSERT_TRUE(store::move_store_files(data(), data()));
    ASSERT_TRUE(store::move_store_files(data() / ".", data()));
    ASSERT_TRUE(store::move_store_files(data() / "", data()));
    EXPECT_EQ(names(data()), (Names{"settings.json"}));
    ASSERT_TRUE(store::move_store_files(old_folder(), morvellan_test::test_dir() / "elsewhere"));
    EXPECT_FALSE(fs::exists(morvellan_test::test_dir() / "elsewhere"));
}

// A rename that fails half way leaves the database with its WAL-held commits in the old folder:
// the companions that moved come first, the database last. The next start moves the rest, and
// no commit is lost.
TEST_F(MoveStoreFiles, FailedRenameLeavesTheDatabaseBehindUntilTheNextStart) {
    leave_database_with_wal(old_folder());
    write(old_folder() / "settings.json", "{}");
    write(data() / "settings.json" / "blocker", "");  // a non-empty folder cannot be renamed over
    const auto s = store::move_store_files(old_folder(), data());
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().starts_with("Database error: ")) << s.error();
    EXPECT_TRUE(s.error().ends_with(")")) << s.error();  // the system's text and its number
    EXPECT_EQ(names(old_folder()), (Names{"morvellan.db", "settings.json"}));
    EXPECT_EQ(names(data()), (Names{"morvellan.db-shm", "morvellan.db-wal", "settings.json"}));

    fs::remove_all(data() / "settings.json");
    ASSERT_TRUE(store::move_store_files(old_folder(), data()));
    EXPECT_FALSE(fs::exists(old_folder()));
    open();
    ASSERT_TRUE(store().find_thread("kept"));
    EXPECT_EQ(store().find_thread("kept")->messages.size(), 2u);
}

class ImportLegacyJson : public morvellan_test::StoreTest {};

constexpr const char* kThreads = R"([
  {"id": "t1", "projectId": "p1", "title": "First", "agent": "claude", "createdAt": 1700000000000,
   "sessionId": "s-1", "pinned": true,
   "messages": [
     {"id": "m1", "role": "user", "text": "hello", "createdAt": 1700000000001, "status": "complete"},
     {"id": "m2", "role": "assistant", "text": "hi", "createdAt": 1700000000002, "status": "streaming"},
     {"id": "m3", "role": "user", "text": "bye", "createdAt": 1700000000003, "status": "complete"}]},
  {"id": "t2", "title": "Second", "agent": "gemini", "createdAt": 1700000000100, "messages": []}
])";

TEST_F(ImportLegacyJson, ChatsAndSettingsAreImportedOnceAndRetired) {
    write(data() / "threads.json", kThreads);
    write(data() / "settings.json",
          R"({"onboarded": true, "agent": "codex", "projects": [
                {"id": "p1", "name": "One", "path": "/src/one"}, {"id": "p2", "name": "Two", "path": "/src/two"}]})");
    open();
    EXPECT_EQ(names(data()),
              (Names{"morvellan.db", "morvellan.db-shm", "morvellan.db-wal", "settings.json.bak", "threads.json.bak"}));
    EXPECT_EQ(sql("SELECT id, position FROM threads ORDER BY id;"
                  "SELECT thread_id, id, position, status FROM messages ORDER BY id;"
                  "SELECT id, position FROM projects ORDER BY id;"),
              "t1|0\nt2|0\nt1|m1|0|complete\nt1|m2|1|cancelled\nt1|m3|2|complete\np1|0\np2|1\n");
    const auto settings = store().read_settings();
    EXPECT_TRUE(settings.onboarded);
    EXPECT_EQ(settings.agents, (std::vector<types::AgentKind>{types::AgentKind::Codex}));
    EXPECT_EQ(settings.projects.size(), 2u);
    const auto t1 = store().find_thread("t1");
    ASSERT_TRUE(t1);
    EXPECT_TRUE(t1->pinned);
    EXPECT_EQ(t1->sessionId, "s-1");
    EXPECT_EQ(store().find_thread("t2")->agent, types::AgentKind::Antigravity);

    // An existing database never imports again.
    write(data() / "threads.json",
          R"([{"id": "t9", "title": "x", "agent": "claude", "createdAt": 1, "messages": []}])");
    open();
    EXPECT_FALSE(store().find_thread("t9"));
    EXPECT_TRUE(fs::exists(data() / "threads.json"));
}

TEST_F(ImportLegacyJson, OnlyThreadsGivesDefaultSettings) {
    write(data() / "threads.json", kThreads);
    open();
    EXPECT_TRUE(fs::exists(data() / "threads.json.bak"));
    EXPECT_FALSE(fs::exists(data() / "settings.json.bak"));
    EXPECT_EQ(store().snapshot_threads().size(), 2u);
    EXPECT_FALSE(store().read_settings().onboarded);
    EXPECT_EQ(sql("SELECT count(*) FROM settings;"), "1\n");
}

TEST_F(ImportLegacyJson, UnreadableFilesImportNothingAndAreStillRetired) {
    write(data() / "threads.json", std::string(kThreads) + " trailing");
    write(data() / "settings.json", "{\"onboarded\": tru");
    open();
    EXPECT_TRUE(store().snapshot_threads().empty());
    EXPECT_FALSE(store().read_settings().onboarded);
    EXPECT_TRUE(fs::exists(data() / "threads.json.bak"));
    EXPECT_TRUE(fs::exists(data() / "settings.json.bak"));
}

TEST_F(ImportLegacyJson, AgentListWinsOverTheSingleAgent) {
    write(data() / "settings.json", R"({"agent": "codex", "agents": ["claude", "opencode"]})");
    open();
    EXPECT_EQ(store().read_settings().agents,
              (std::vector<types::AgentKind>{types::AgentKind::Claude, types::AgentKind::OpenCode}));
}

// A failed import fails the opening and keeps the files; the migrations stay, so the import is not
// tried again.
TEST_F(ImportLegacyJson, FailedImportKeepsTheFiles) {
    write(data() / "threads.json", kThreads);
    write(data() / "settings.json", R"({"projects": [{"id": "p1", "name": "One", "path": "/same"},
                                                      {"id": "p2", "name": "Two", "path": "/same"}]})");
    auto opened = store::open_store(data());
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().starts_with("Database error: UNIQUE constraint failed")) << opened.error();
    EXPECT_TRUE(fs::exists(data() / "threads.json"));
    EXPECT_TRUE(fs::exists(data() / "settings.json"));
    EXPECT_EQ(sql("SELECT count(*) FROM threads;"), "0\n");
    open();
    EXPECT_TRUE(store().snapshot_threads().empty());
    EXPECT_TRUE(fs::exists(data() / "threads.json"));
}

TEST(RetireLegacyFile, RenamesWhatExists) {
    const fs::path dir = morvellan_test::test_dir() / "data";
    write(dir / "settings.json", "{}");
    store::retire_legacy_file({dir / "settings.json", dir / "threads.json"});
    EXPECT_EQ(names(dir), (Names{"settings.json.bak"}));
}

}  // namespace
}  // namespace morvellan_server::persistence::store
