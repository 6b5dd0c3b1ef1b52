#include "watch/hand_over.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "orchestration/turn/turn_fixture.h"
#include "support/scoped_env.h"
#include "system/fs/watcher/watcher.h"
#include "system/helpers.h"
#include "watch/ignore.h"
#include "watch/tree.h"
#include "workspace/git.h"
#include "workspace/git/git_fixture.h"

namespace morvellan_server::watch {
namespace {

namespace stdfs = std::filesystem;
namespace out = morvellan_server::events;
using morvellan_test::line;
using morvellan_test::ScopedEnv;
using morvellan_test::test_dir;
using morvellan_test::text_line;
using morvellan_test::tool_done_line;
using morvellan_test::tool_line;
using morvellan_test::write_file;
using orchestration::changes::BatchEntry;
using Clock = std::chrono::steady_clock;

class ProjectWatchTurns : public morvellan_test::TurnTest {
protected:
    std::string git(const std::vector<std::string>& args) {
        const auto run = morvellan_test::test_git(project_dir(), args);
        EXPECT_EQ(run.code, 0) << run.err;
        return run.out;
    }
    // A committed repository in the project folder, with `ignore` as its .gitignore.
    void make_repository(const std::string& ignore) {
        stdfs::create_directories(project_dir());
        git({"init", "-q", "-b", "main", "."});
        write_file(project_dir() / ".gitignore", ignore);
        git({"add", "-A"});
        git({"commit", "-q", "-m", "first"});
    }
    // A chat like add_chat's, in a second project with its own folder.
    void add_other_project_chat(const std::string& id) {
        const stdfs::path folder = test_dir() / "other";
        stdfs::create_directories(folder);
        MV_EXPECT_OK(server().store->update_settings([&](settings::Settings& s) {
            s.projects.push_back({"p2", "Other", folder.string()});
        }));
        types::Thread chat;
        chat.id = id;
        chat.title = "Chat " + id;
        chat.createdAt = 1000;
        chat.agent = types::AgentKind::Claude;
        chat.projectId = "p2";
        types::Message user;
        user.id = id + "-u1";
        user.role = types::Role::User;
        user.text = "hello";
        user.createdAt = 1000;
        user.status = types::MessageStatus::Complete;
        chat.messages.push_back(user);
        MV_EXPECT_OK(server().store->insert_threads({chat}));
    }
    // Starts the chat's turn on the next script and waits for its reply; the reply's id.
    std::string start_on(const std::string& chat_id, std::vector<std::string> script, const std::string& until) {
        add_scripts({std::move(script)});
        MV_EXPECT_OK(start(chat_id));
        EXPECT_TRUE(wait_event(chat_id, until)) << chat_id;
        const auto started = events_of<out::MessageStarted>(chat_id);
        return started.empty() ? std::string() : started.back().message.id;
    }
    std::vector<out::FileTouched> touched(const std::string& chat_id) { return events_of<out::FileTouched>(chat_id); }
    bool pending_in(const std::string& chat_id, const std::string& path) {
        const auto session = server().turns.session(chat_id);
        return session && session->shared_changes()->current()->is_pending(path);
    }

    ScopedEnv no_system_{"GIT_CONFIG_NOSYSTEM", "1"};
    ScopedEnv author_{"GIT_AUTHOR_NAME", "Test"}, committer_{"GIT_COMMITTER_NAME", "Test"};
    ScopedEnv author_mail_{"GIT_AUTHOR_EMAIL", "t@example.com"},
        committer_mail_{"GIT_COMMITTER_EMAIL", "t@example.com"};
};

using ProjectWatchHandOver = ProjectWatchTurns;

// Of five chats only the two running turns of the project with a streaming reply get records; the
// one whose open Write names the path takes it, the other keeps it pending.
TEST_F(ProjectWatchHandOver, OnlyTheProjectsRunningTurnsGetTheBatch) {
    make_repository("*.log\n");
    for (const char* id : {"a", "b", "d", "e"}) add_chat(id);
    add_other_project_chat("c");
    const std::string reply_a =
        start_on("a", {tool_line("w1", "Write", "a.txt"), "wait " + flag("go").string(), "exit 0"}, "toolStarted");
    const std::string reply_b =
        start_on("b", {text_line("working"), "wait " + flag("go").string(), "exit 0"}, "textDelta");
    start_on("c", {tool_line("w2", "Write", "a.txt"), "wait " + flag("go").string(), "exit 0"}, "toolStarted");
    start_on("d", {line("turnFinished"), "wait " + flag("go").string(), "exit 0"}, "turnCompleted");
    start_on("e", {tool_line("w3", "Write", "a.txt"), "wait " + flag("go").string(), "exit 0"}, "toolStarted");
    // e's reply is no longer streaming, though its turn runs.
    MV_ASSERT_OK(server().store->update_thread(
        "e", [](types::Thread& chat) { chat.messages.edit_back().status = types::MessageStatus::Complete; }));
    ASSERT_EQ(running_turn_states(server().turns).size(), 4u) << "a, b, c and e run; d has finished";

    write_file(project_dir() / "a.txt", "new\n");
    MV_ASSERT_OK_AND_ASSIGN(auto changes, workspace::git::project_changes(project_dir()));
    note_project_changes(server().hand_over_services(), "p1", changes, {BatchEntry{"a.txt", Clock::now()}});

    EXPECT_EQ(touched("a"), (std::vector<out::FileTouched>{{reply_a, "a.txt"}}));
    EXPECT_EQ(stored("a").messages.back().files, std::vector<std::string>{"a.txt"});
    EXPECT_FALSE(pending_in("a", "a.txt"));
    EXPECT_TRUE(touched("b").empty());
    EXPECT_TRUE(pending_in("b", "a.txt")) << "b's record waits for a window";
    for (const char* id : {"c", "d", "e"}) {
        EXPECT_TRUE(touched(id).empty()) << id;
        EXPECT_FALSE(pending_in(id, "a.txt")) << id;
    }

    // A second batch of the same path: a's reply lists it now, so nothing more is shown.
    note_project_changes(server().hand_over_services(), "p1", changes, {BatchEntry{"a.txt", Clock::now()}});
    EXPECT_EQ(touched("a").size(), 1u);
    EXPECT_TRUE(touched("b").empty());
    // A project without running turns, and an empty batch, change nothing.
    note_project_changes(server().hand_over_services(), "p9", changes, {BatchEntry{"a.txt", Clock::now()}});
    note_project_changes(server().hand_over_services(), "p1", {}, {});
    EXPECT_EQ(touched("a").size(), 1u);
    (void)reply_b;

    release("go");
    ASSERT_TRUE(settled());
}

// Two turns that both name the path in an open window both take it.
TEST_F(ProjectWatchHandOver, APathTwoTurnsNameIsShownInBoth) {
    make_repository("");
    add_chat("a");
    add_chat("b");
    start_on("a", {tool_line("w1", "Edit", "x.txt"), "wait " + flag("go").string(), "exit 0"}, "toolStarted");
    start_on("b", {tool_line("w2", "Edit", "x.txt"), "wait " + flag("go").string(), "exit 0"}, "toolStarted");
    write_file(project_dir() / "x.txt", "x\n");
    MV_ASSERT_OK_AND_ASSIGN(auto changes, workspace::git::project_changes(project_dir()));
    note_project_changes(server().hand_over_services(), "p1", changes, {BatchEntry{"x.txt", Clock::now()}});
    EXPECT_EQ(touched("a").size(), 1u);
    EXPECT_EQ(touched("b").size(), 1u);
    release("go");
    ASSERT_TRUE(settled());
}

// Batches handed over again and again while turns open and close tool windows and end: run under
// ThreadSanitizer, any lock held across another or a tracker touched unlocked shows.
TEST_F(ProjectWatchHandOver, BatchesRaceTurnEndsAndToolWindows) {
    std::vector<workspace::git::GitFileChange> changes;
    for (int i = 0; i < 20; ++i) changes.push_back({"f" + std::to_string(i) + ".txt", "untracked", 1, 0, false});
    const std::vector<std::string> ids = {"a", "b", "c"};
    for (const std::string& id : ids) {
        add_chat(id);
        std::vector<std::string> script;
        for (int i = 0; i < 40; ++i) {
            const std::string key = id + std::to_string(i);
            script.push_back(tool_line(key, i % 2 ? "Bash" : "Write", "f" + std::to_string(i % 20) + ".txt"));
            script.push_back(tool_done_line(key, "ok"));
        }
        script.push_back("exit 0");
        add_scripts({script});
        MV_ASSERT_OK(start(id));
    }
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    int rounds = 0;
    for (; Clock::now() < deadline; ++rounds) {
        std::vector<BatchEntry> batch;
        for (int i = 0; i < 20; i += 3) batch.push_back({"f" + std::to_string(i) + ".txt", Clock::now()});
        note_project_changes(server().hand_over_services(), "p1", changes, batch);
        if (server().turns.live_chats().empty() && !server().turns.any_starting()) break;
    }
    EXPECT_LT(Clock::now(), deadline) << "the turns did not end";
    EXPECT_GT(rounds, 0);
    ASSERT_TRUE(settled());
}

// The desktop's project loop as the tests run it: the watch, the rules, the pending batch settled
// after 250 ms of quiet or 1 s in all, the working-tree changes and the hand-over.
class ProjectLoop {
public:
    ProjectLoop(Server& server, stdfs::path root) : server_(server), root_(std::move(root)) {
        auto started = system::fs::Watcher::start(
            "project-watch-test",
            [this](Result<system::fs::WatchEvent> outcome) {
                std::lock_guard lock(mutex_);
                if (outcome) notices_.push_back(std::move(*outcome));
                changed_.notify_all();
            },
            tree::watch_options(root_));
        EXPECT_TRUE(started.ok()) << (started ? "" : started.error());
        if (started) watcher_ = std::move(*started);
        tree::watch_path(*watcher_, root_);
        thread_ = std::thread([this] { run(); });
    }
    ~ProjectLoop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            changed_.notify_all();
        }
        thread_.join();
        watcher_.reset();
    }
    // True once a handed batch held the key.
    bool wait_handed(const std::string& key) {
        std::unique_lock lock(mutex_);
        return handed_changed_.wait_for(lock, std::chrono::seconds(60), [&] { return handed_.contains(key); });
    }
    std::set<std::string> handed() {
        std::lock_guard lock(mutex_);
        return handed_;
    }

private:
    void run() {
        const RootIgnoreRules rules = ignore_rules(root_);
        std::map<std::string, Clock::time_point> pending;
        Clock::time_point first{};
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            const auto wait = pending.empty()
                                  ? std::chrono::milliseconds(3'600'000)
                                  : std::min<Clock::duration>(std::chrono::milliseconds(250),
                                                              first + std::chrono::seconds(1) - Clock::now());
            const bool noticed = changed_.wait_for(lock, wait, [&] { return stopping_ || !notices_.empty(); });
            if (stopping_) break;
            while (!notices_.empty()) {
                const system::fs::WatchEvent notice = std::move(notices_.front());
                notices_.pop_front();
                for (const stdfs::path& path : notice.paths) {
                    const stdfs::path relative = path.lexically_relative(root_);
                    if (relative.empty() || relative.native().starts_with("..")) continue;
                    if (!is_reportable_change(rules, path, relative)) continue;
                    if (pending.empty()) first = Clock::now();
                    pending[slash_path(relative)] = Clock::now();
                }
            }
            if (pending.empty() || (noticed && Clock::now() < first + std::chrono::seconds(1))) continue;
            std::vector<BatchEntry> batch;
            for (auto& [path, at] : pending) batch.push_back({path, at});
            pending.clear();
            lock.unlock();
            if (auto changes = workspace::git::project_changes(root_))
                note_project_changes(server_.hand_over_services(), "p1", *changes, batch);
            lock.lock();
            for (const BatchEntry& entry : batch) handed_.insert(entry.path);
            handed_changed_.notify_all();
        }
    }

    Server& server_;
    stdfs::path root_;
    std::unique_ptr<system::fs::Watcher> watcher_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::condition_variable handed_changed_;
    std::deque<system::fs::WatchEvent> notices_;
    std::set<std::string> handed_;
    bool stopping_ = false;
    std::thread thread_;
};

using ProjectWatchEndToEnd = ProjectWatchTurns;

// A file the turn's open Write names is shown once in its chat; an ignored one never reaches a batch.
TEST_F(ProjectWatchEndToEnd, AFileTheTurnWritesIsShownOnceAndAnIgnoredOneNever) {
    make_repository("*.log\n");
    add_chat("a");
    const stdfs::path root = stdfs::canonical(project_dir());
    ProjectLoop loop(server(), root);
    const std::string reply =
        start_on("a",
                 {tool_line("w1", "Write", "new.txt"), "wait " + flag("write").string(), "touch new.txt",
                  "touch ignored.log", "wait " + flag("go").string(), tool_done_line("w1", "ok"), "exit 0"},
                 "toolStarted");
    release("write");
    ASSERT_TRUE(wait_recorded([&] { return !touched("a").empty(); }, std::chrono::seconds(60)));
    // Something later is handed over too: everything before it has been.
    write_file(root / "sync.txt", "s\n");
    ASSERT_TRUE(loop.wait_handed("sync.txt"));
    EXPECT_EQ(touched("a"), (std::vector<out::FileTouched>{{reply, "new.txt"}}));
    EXPECT_TRUE(loop.handed().contains("new.txt"));
    EXPECT_FALSE(loop.handed().contains("ignored.log"));

    release("go");
    ASSERT_TRUE(settled());
    for (const auto& event : touched("a")) EXPECT_NE(event.path, "ignored.log");
}

}  // namespace
}  // namespace morvellan_server::watch
