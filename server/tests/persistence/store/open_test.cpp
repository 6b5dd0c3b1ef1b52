#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "harness/tools/computer_use_switch/computer_use_switch.h"
#include "persistence/sqlite/connection.h"
#include "persistence/store/store.h"
#include "persistence/store/store_fixture.h"
#include "provider/probe/configured_paths.h"
#include "support/result_assert.h"

namespace morvellan_server::persistence::store {
namespace {

using morvellan_test::chat;
using morvellan_test::chat_message;

class StoreOpen : public morvellan_test::StoreTest {};

types::Goal goal(types::GoalStatus status) { return types::Goal{"ship it", status, 5, {}, {}, {}, {}}; }

TEST_F(StoreOpen, MissingDataFolderIsCreatedWithItsParents) {
    const auto folder = morvellan_test::test_dir() / "a" / "b" / "data";
    auto opened = store::open_store(folder);
    MV_ASSERT_OK(opened);
    EXPECT_TRUE(std::filesystem::exists(folder / "morvellan.db"));
    EXPECT_EQ(morvellan_test::sqlite3_ok(folder / "morvellan.db", "PRAGMA journal_mode;"), "wal\n");
    EXPECT_TRUE((*opened)->snapshot_threads().empty());
    EXPECT_TRUE((*opened)->list_folders().empty());
}

// Another connection holding the write lock for a moment (the last run's server still closing):
// the opening waits for it.
TEST_F(StoreOpen, AWriterHoldingTheLockForAMomentIsWaitedFor) {
    const auto folder = morvellan_test::test_dir() / "data";
    MV_ASSERT_OK(store::open_store(folder));
    auto other = sqlite::Connection::open(folder / "morvellan.db");
    MV_ASSERT_OK(other);
    MV_ASSERT_OK(other->execute("BEGIN IMMEDIATE;"));
    std::thread holder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        (void)other->execute("COMMIT;");
    });
    auto opened = store::open_store(folder);
    holder.join();
    MV_EXPECT_OK(opened);
}

mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Restores the process umask when the test ends.
struct Umask {
    explicit Umask(mode_t mask) : old(::umask(mask)) {}
    ~Umask() { ::umask(old); }
    mode_t old;
};

TEST_F(StoreOpen, TheDataFolderAndTheDatabaseFilesAreTheOwnersAlone) {
    Umask shared(022);
    open();
    ASSERT_TRUE(store().insert_threads({chat("c1", 1000, 2)}));
    EXPECT_EQ(mode_of(data()), 0700u);
    for (const char* name : {"morvellan.db", "morvellan.db-wal", "morvellan.db-shm"}) {
        EXPECT_EQ(mode_of(data() / name), 0600u) << name;
    }
    close();

    // Files an earlier run left readable by others are closed at the next opening.
    for (const char* name : {"morvellan.db", "morvellan.db-wal", "morvellan.db-shm"}) {
        if (std::filesystem::exists(data() / name)) ::chmod((data() / name).c_str(), 0644);
    }
    open();
    EXPECT_EQ(store().snapshot_threads().size(), 1u);
    for (const char* name : {"morvellan.db", "morvellan.db-wal", "morvellan.db-shm"}) {
        EXPECT_EQ(mode_of(data() / name), 0600u) << name;
    }
}

TEST_F(StoreOpen, DataFolderThatIsAFileFails) {
    std::filesystem::create_directories(morvellan_test::test_dir());
    std::ofstream(data()) << "not a folder";
    auto opened = store::open_store(data());
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().starts_with("Database error: ")) << opened.error();
}

// What the last run left running is settled before anything is loaded: streaming replies become
// cancelled, active goals paused, and an unreadable settings row gives way to the defaults.
TEST_F(StoreOpen, LeftoversOfTheLastRunAreSettled) {
    open();
    types::Thread streaming = chat("s", 1000, 0);
    streaming.messages = {chat_message("s-m0", "half a reply", types::MessageStatus::Streaming),
                          chat_message("s-m1", "done", types::MessageStatus::Error)};
    std::vector<types::Thread> chats = {streaming};
    const std::pair<const char*, types::GoalStatus> goals[] = {
        {"active", types::GoalStatus::Active},        {"paused", types::GoalStatus::Paused},
        {"blocked", types::GoalStatus::Blocked},      {"usage", types::GoalStatus::UsageLimited},
        {"budget", types::GoalStatus::BudgetLimited}, {"complete", types::GoalStatus::Complete},
        {"active2", types::GoalStatus::Active},
    };
    for (const auto& [id, status] : goals) {
        types::Thread t = chat(id, 2000);
        t.goal = goal(status);
        chats.push_back(t);
    }
    chats.push_back(chat("nogoal", 3000));
    ASSERT_TRUE(store().insert_threads(chats));
    close();
    sql("INSERT OR REPLACE INTO settings (id, json) VALUES (1, '{\"theme\": 12');");

    open();
    const auto s = store().find_thread("s");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->messages[0].status, types::MessageStatus::Cancelled);
    EXPECT_EQ(s->messages[0].text, "half a reply");
    EXPECT_EQ(s->messages[1].status, types::MessageStatus::Error);
    EXPECT_EQ(sql("SELECT id, status FROM messages ORDER BY id;"), "s-m0|cancelled\ns-m1|error\n");

    for (const auto& [id, status] : goals) {
        const auto t = store().find_thread(id);
        ASSERT_TRUE(t && t->goal) << id;
        const auto want = status == types::GoalStatus::Active ? types::GoalStatus::Paused : status;
        EXPECT_EQ(t->goal->status, want) << id;
    }
    EXPECT_FALSE(store().find_thread("nogoal")->goal);
    EXPECT_EQ(sql("SELECT id, json_extract(goal, '$.status') FROM threads WHERE goal IS NOT NULL ORDER BY id;"),
              "active|paused\nactive2|paused\nblocked|blocked\nbudget|budgetLimited\ncomplete|complete\n"
              "paused|paused\nusage|usageLimited\n");

    EXPECT_EQ(store().read_settings(), [] {
        store::Settings d;
        morvellan_server::settings::apply_load_fixes(d);
        return d;
    }());
    EXPECT_EQ(store().get_app_state("unreadable_settings"), "{\"theme\": 12");
}

// The pause of active goals is one transaction: when one row refuses, no goal is left paused and
// the opening fails.
TEST_F(StoreOpen, FailedGoalPauseLeavesNoGoalPaused) {
    open();
    types::Thread a = chat("a", 1000), b = chat("b", 2000);
    a.goal = b.goal = goal(types::GoalStatus::Active);
    ASSERT_TRUE(store().insert_threads({a, b}));
    close();
    refuse("no_b", "UPDATE", "threads", "NEW.id = 'b'");
    auto opened = store::open_store(data());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "Database error: refused by test");
    EXPECT_EQ(sql("SELECT id, json_extract(goal, '$.status') FROM threads ORDER BY id;"), "a|active\nb|active\n");
}

TEST_F(StoreOpen, UnreadableEnumInAChatRowFailsTheOpening) {
    open();
    ASSERT_TRUE(store().insert_threads({chat("a")}));
    close();
    sql("UPDATE threads SET agent = 'cobol';");
    auto opened = store::open_store(data());
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().starts_with("Database error: ")) << opened.error();
}

TEST_F(StoreOpen, AgentPathsAndComputerUseArePublished) {
    open();
    ASSERT_TRUE(store().update_settings([](store::Settings& s) {
        s.agentPaths = {{types::AgentKind::Claude, "  /opt/claude/bin/claude \n"}, {types::AgentKind::Codex, "  "}};
        s.computerUse = true;
    }));
    close();
    morvellan_server::provider::probe::set_configured_paths({});
    morvellan_server::harness::tools::computer_use_switch::set_computer_use_enabled(false);

    open();
    EXPECT_EQ(morvellan_server::provider::probe::configured_path(types::AgentKind::Claude), "/opt/claude/bin/claude");
    EXPECT_EQ(morvellan_server::provider::probe::configured_path(types::AgentKind::Codex), std::nullopt);
    EXPECT_TRUE(morvellan_server::harness::tools::computer_use_switch::computer_use_enabled());
    ASSERT_TRUE(store().update_settings([](store::Settings& s) {
        s.agentPaths.clear();
        s.computerUse = false;
    }));
    EXPECT_EQ(morvellan_server::provider::probe::configured_path(types::AgentKind::Claude), std::nullopt);
    EXPECT_FALSE(morvellan_server::harness::tools::computer_use_switch::computer_use_enabled());
}

TEST_F(StoreOpen, ChatsAndFoldersLoadInPositionOrder) {
    open();
    ASSERT_TRUE(store().insert_threads({chat("old", 1000), chat("new", 3000), chat("mid", 2000)}));
    ASSERT_TRUE(store().create_folder({"f1", "p1", "One"}));
    ASSERT_TRUE(store().create_folder({"f2", "p1", "Two"}));
    sql("UPDATE folders SET position = 9 WHERE id = 'f1';");
    open();
    std::vector<std::string> ids;
    for (const auto& t : store().snapshot_threads()) ids.push_back(t.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"new", "mid", "old"}));
    EXPECT_EQ(store().list_folders(), (std::vector<types::Folder>{{"f2", "p1", "Two"}, {"f1", "p1", "One"}}));
}

TEST_F(StoreOpen, FindThreadMatchesExactly) {
    open();
    EXPECT_FALSE(store().find_thread("a"));
    ASSERT_TRUE(store().insert_threads({chat("Chat-1", 1000, 2)}));
    EXPECT_FALSE(store().find_thread("chat-1"));
    EXPECT_FALSE(store().find_thread("Chat-"));
    const auto found = store().find_thread("Chat-1");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->messages.size(), 2u);
}

TEST_F(StoreOpen, AppState) {
    open();
    EXPECT_EQ(store().get_app_state("last_thread_id"), std::nullopt);
    ASSERT_TRUE(store().set_app_state("last_thread_id", ""));
    EXPECT_EQ(store().get_app_state("last_thread_id"), "");
    ASSERT_TRUE(store().set_app_state("collapsed_sections", std::string_view()));
    EXPECT_EQ(store().get_app_state("collapsed_sections"), "");
    ASSERT_TRUE(store().set_app_state("collapsed_sections", "[]"));
    ASSERT_TRUE(store().set_app_state("last_thread_id", "a"));
    ASSERT_TRUE(store().set_app_state("last_thread_id", "b"));
    EXPECT_EQ(store().get_app_state("last_thread_id"), "b");
    EXPECT_EQ(sql("SELECT key, value FROM app_state ORDER BY key;"), "collapsed_sections|[]\nlast_thread_id|b\n");
}

// Bytes that are not UTF-8 never reach a row, so the store still opens afterwards.
TEST_F(StoreOpen, TextThatIsNotUtf8NeverReachesARow) {
    open();
    ASSERT_TRUE(store().insert_threads({chat("a", 1000, 1)}));
    const std::string before = rows();
    const std::string stray = "password=\xFF";
    auto refused = [](const Status& s) {
        return !s && s.error().starts_with("Database error: ") &&
               s.error().find("not valid UTF-8") != std::string::npos;
    };
    EXPECT_TRUE(refused(store().set_app_state("last_thread_id", stray)));
    types::Thread b = chat("b", 2000, 2);
    b.messages.edit(1).text = stray;
    EXPECT_TRUE(refused(store().insert_threads({b})));
    EXPECT_TRUE(refused(store().update_thread("a", [&](types::Thread& t) { t.title = stray; })));
    EXPECT_TRUE(refused(store().update_thread("a", [&](types::Thread& t) { t.messages.edit(0).text = stray; })));
    EXPECT_EQ(rows(), before);
    EXPECT_FALSE(store().find_thread("b"));
    EXPECT_EQ(store().find_thread("a")->title, "Chat a");

    // Inside JSON columns a stray byte is written as U+FFFD and reads back.
    ASSERT_TRUE(store().update_thread("a", [&](types::Thread& t) { t.messages.edit(0).files = {stray}; }));
    open();
    ASSERT_TRUE(store().find_thread("a"));
    EXPECT_EQ(store().find_thread("a")->messages[0].files, std::vector<std::string>{"password=\xEF\xBF\xBD"});
}

TEST_F(StoreOpen, CopiesAreIndependent) {
    open();
    ASSERT_TRUE(store().insert_threads({chat("a", 1000, 1)}));
    ASSERT_TRUE(store().create_folder({"f1", "p1", "One"}));
    auto found = store().find_thread("a");
    found->messages.edit(0).text = "changed";
    auto all = store().snapshot_threads();
    all[0].title = "changed";
    auto folders = store().list_folders();
    folders[0].name = "changed";
    auto settings = store().read_settings();
    settings.onboarded = !settings.onboarded;
    EXPECT_EQ(store().find_thread("a")->messages[0].text, "text 0");
    EXPECT_EQ(store().snapshot_threads()[0].title, "Chat a");
    EXPECT_EQ(store().list_folders()[0].name, "One");
    EXPECT_NE(store().read_settings().onboarded, settings.onboarded);
}

}  // namespace
}  // namespace morvellan_server::persistence::store
