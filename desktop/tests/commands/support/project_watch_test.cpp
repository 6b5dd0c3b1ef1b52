#include "commands/support/project_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_table/calls.h"
#include "command_table/table.h"
#include "commands/command_server.h"
#include "commands/files.h"
#include "commands/process_census.h"
#include "commands/support/emitter.h"
#include "server.h"
#include "support/own_process.h"
#include "support/read_file.h"
#include "support/result_assert.h"
#include "support/scoped_env.h"
#include "support/test_dir.h"
#include "system/helpers.h"
#include "threads/ops.h"
#include "workspace/git/git_fixture.h"

namespace morvellan::commands::support {
namespace {

namespace ms = morvellan_server;
namespace stdfs = std::filesystem;
using command_table::Answer;
using command_table::quoted;
using morvellan_test::test_dir;
using morvellan_test::test_git;
using morvellan_test::write_file;
using morvellan_test::write_script;
using Json = nlohmann::json;

constexpr auto kGuard = std::chrono::seconds(60);

// A real server behind the real table with the file bodies set; every "project-changed" the
// shell's emitter is given is kept, parsed, in order.
class ProjectWatchCommand : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"GIT_DIR", "GIT_INDEX_FILE", "GIT_WORK_TREE"}) ::unsetenv(name);
        env_.push_back(std::make_unique<morvellan_test::ScopedEnv>("GIT_CONFIG_NOSYSTEM", "1"));
        auto created = quiet_server();
        MV_ASSERT_OK(created);
        server_ = *created;
        state_->manage(server_);
        state_->manage(std::make_shared<Emitter>(Emitter{[this](std::string_view event, std::string json) {
            std::lock_guard lock(lock_);
            if (event == "project-changed") raw_.push_back(std::move(json));
            changed_.notify_all();
        }}));
        MV_ASSERT_OK(register_file_commands(table_));
    }
    void TearDown() override {
        if (server_) {
            std::lock_guard guard(server_->project_watch.lock);
            server_->project_watch.value.reset();
        }
        server_.reset();
        EXPECT_TRUE(eventually([] { return threads_named("project-watch") == 0; }));
    }

    // A repository with one commit on "main".
    stdfs::path repo(const std::string& name) {
        const stdfs::path root = test_dir() / name;
        EXPECT_EQ(test_git(test_dir(), {"init", "-q", "-b", "main", root.string()}).code, 0);
        write_file(root / "README", "readme\n");
        git(root, {"add", "-A"});
        git(root, {"-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", "first"});
        return root;
    }
    void git(const stdfs::path& root, const std::vector<std::string>& args) {
        const morvellan_test::GitRun run = test_git(root, args);
        EXPECT_EQ(run.code, 0) << run.err;
    }
    std::string project(const stdfs::path& folder) {
        auto added = ms::threads::ops::add_project(*server_, folder.string());
        EXPECT_TRUE(added) << (added ? "" : added.error());
        return added ? added->id : "";
    }
    Answer watch(const std::string& id) {
        return call_at_once(table_, "watch_project", Json{{"projectId", id}}.dump(), state_);
    }
    std::shared_ptr<SharedWatcher> watcher() {
        std::lock_guard guard(server_->project_watch.lock);
        if (!server_->project_watch.value) return nullptr;
        return std::static_pointer_cast<SharedWatcher>(server_->project_watch.value->watcher);
    }
    // The watch is added by the thread: a poll for its folders.
    bool watching() {
        return eventually([&] {
            auto shared = watcher();
            if (!shared) return false;
            std::lock_guard guard(shared->lock);
            return shared->watcher->folder_count() > 0;
        });
    }
    // Every event after those taken, up to the one whose paths hold `mark` (written now).
    std::vector<Json> until(const stdfs::path& root, const std::string& mark) {
        write_file(root / mark, "");
        std::vector<Json> got;
        std::unique_lock lock(lock_);
        const bool came = changed_.wait_for(lock, kGuard, [&] {
            while (taken_ < raw_.size()) {
                got.push_back(Json::parse(raw_[taken_++]));
                for (const Json& path : got.back()["paths"])
                    if (path == mark) return true;
            }
            return false;
        });
        EXPECT_TRUE(came) << "no event listed " << mark;
        return got;
    }
    std::vector<std::string> raw() {
        std::lock_guard lock(lock_);
        return raw_;
    }
    // Every event after those taken, up to the first for which `done` holds of all taken so far.
    std::vector<Json> until_seen(const std::function<bool(const std::vector<Json>&)>& done) {
        std::vector<Json> got;
        std::unique_lock lock(lock_);
        const bool came = changed_.wait_for(lock, kGuard, [&] {
            while (taken_ < raw_.size()) {
                got.push_back(Json::parse(raw_[taken_++]));
                if (done(got)) return true;
            }
            return false;
        });
        EXPECT_TRUE(came) << "the events awaited did not come: " << got.size() << " came";
        return got;
    }

    std::vector<std::unique_ptr<morvellan_test::ScopedEnv>> env_;
    std::shared_ptr<command_table::ManagedState> state_ = std::make_shared<command_table::ManagedState>();
    std::shared_ptr<ms::Server> server_;
    command_table::CommandTable table_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> raw_;
    std::size_t taken_ = 0;
};

std::vector<std::string> paths_of(const std::vector<Json>& events) {
    std::vector<std::string> all;
    for (const Json& event : events)
        for (const Json& path : event["paths"]) all.push_back(path);
    return all;
}

TEST_F(ProjectWatchCommand, AWrittenFileComesAsOneEventWithItsBranchAndChanges) {
    const stdfs::path root = repo("repo");
    const std::string id = project(root);
    const Answer first = watch(id);
    EXPECT_TRUE(first.resolved) << first.json;
    EXPECT_EQ(first.json, "null");
    ASSERT_TRUE(watching());
    write_file(root / "b.txt", "one\ntwo\nthree\n");
    for (int i = 0; i < 5; ++i) write_file(root / "a.txt", std::string(i + 1, 'x') + "\n");
    const std::vector<Json> events = until(root, "c.txt");
    ASSERT_EQ(events.size(), 1u) << raw().front();
    EXPECT_EQ(raw().front().rfind(R"({"projectId":)" + quoted(id) + R"(,"paths":["a.txt","b.txt","c.txt"],)", 0), 0u)
        << raw().front();
    EXPECT_EQ(events[0]["branch"], "main");
    const Json expected = Json::parse(R"([
        {"path":"a.txt","status":"untracked","additions":1,"deletions":0,"staged":false},
        {"path":"b.txt","status":"untracked","additions":3,"deletions":0,"staged":false},
        {"path":"c.txt","status":"untracked","additions":0,"deletions":0,"staged":false}])");
    EXPECT_EQ(events[0]["changes"], expected);

    // The same id again keeps the one watch and its one thread.
    const std::shared_ptr<SharedWatcher> held = watcher();
    EXPECT_EQ(watch(id).json, "null");
    EXPECT_EQ(watcher(), held);
    EXPECT_TRUE(eventually([] { return threads_named("project-watch") == 1; }));
    EXPECT_EQ(threads_named("project-watch"), 1);

    // The flush's own git runs feed nothing back: the next event holds the next write alone.
    EXPECT_EQ(paths_of(until(root, "d.txt")), std::vector<std::string>{"d.txt"});
}

bool lists(const std::vector<Json>& events, const std::string& path) {
    const std::vector<std::string> all = paths_of(events);
    return std::find(all.begin(), all.end(), path) != all.end();
}

// git through a stand-in on PATH that counts the status runs and holds the first until released:
// the files written meanwhile are a backlog once git answers.
TEST_F(ProjectWatchCommand, ABacklogCostsOneGitRunNotOnePerFile) {
    MV_IN_OWN_PROCESS();  // the program search keeps the PATH it found for a while
    const stdfs::path root = repo("repo");
    const stdfs::path bin = test_dir() / "bin";
    const stdfs::path runs = test_dir() / "status-runs";
    const stdfs::path gate = test_dir() / "gate";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    std::string real_git;
    for (const char* folder : {"/usr/bin", "/bin", "/usr/local/bin"})
        if (real_git.empty() && ::access((std::string(folder) + "/git").c_str(), X_OK) == 0)
            real_git = std::string(folder) + "/git";
    ASSERT_FALSE(real_git.empty());
    write_script(bin / "git", "case \" $* \" in *' status '*)\n  echo run >> '" + runs.string() +
                                  "'\n  [ \"$(wc -l < '" + runs.string() + "')\" -eq 1 ] && read line < '" +
                                  gate.string() + "'\nesac\nexec '" + real_git + "' \"$@\"\n");
    env_.push_back(std::make_unique<morvellan_test::ScopedEnv>("PATH", bin.string() + ":/usr/bin:/bin"));
    const auto status_runs = [&] {
        const std::string text = morvellan_test::read_file(runs);
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    };

    EXPECT_EQ(watch(project(root)).json, "null");
    ASSERT_TRUE(watching());
    write_file(root / "first.txt", "first\n");
    ASSERT_TRUE(eventually([&] { return status_runs() == 1; }));
    std::set<std::string> backlog;
    for (int i = 0; i < 80; ++i) {
        const std::string name = "backlog" + std::to_string(100 + i);
        write_file(root / name, "x\n");
        backlog.insert(name);
    }
    // A backlog's notices are older than a batch's longest wait by the time the loop takes them.
    std::this_thread::sleep_for(2 * kBatchLongest);
    std::ofstream(gate) << "go\n";

    const std::vector<Json> events = until_seen([&](const std::vector<Json>& got) {
        const std::vector<std::string> seen = paths_of(got);
        return std::all_of(backlog.begin(), backlog.end(), [&](const std::string& name) {
            return std::find(seen.begin(), seen.end(), name) != seen.end();
        });
    });
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(paths_of({events.front()}), std::vector<std::string>{"first.txt"});
    EXPECT_LE(events.size(), 3u) << events.size() << " events";
    EXPECT_LE(status_runs(), 3u);
}

TEST_F(ProjectWatchCommand, AFolderDeletedAndMadeAgainIsWatchedAgain) {
    const stdfs::path root = repo("repo");
    write_file(root / "notes.txt", "notes\n");
    const std::string id = project(root);
    EXPECT_EQ(watch(id).json, "null");
    ASSERT_TRUE(watching());
    const std::shared_ptr<SharedWatcher> held = watcher();

    // What went is said, with no git state left to read.
    stdfs::remove_all(root);
    const std::vector<Json> gone = until_seen([](const std::vector<Json>& got) { return lists(got, "notes.txt"); });
    ASSERT_FALSE(gone.empty());
    EXPECT_TRUE(lists(gone, "README"));
    EXPECT_TRUE(gone.back()["branch"].is_null());

    // Made again, as a clone would: the state it came back in is said without a call.
    repo("repo");
    const std::vector<Json> back =
        until_seen([](const std::vector<Json>& got) { return got.back()["branch"] == "main"; });
    ASSERT_FALSE(back.empty());
    EXPECT_EQ(watcher(), held);
    EXPECT_EQ(paths_of(until(root, "after.txt")).back(), "after.txt");
    EXPECT_EQ(threads_named("project-watch"), 1);
}

// A root that cannot be watched ends its watch: watching the project again starts it anew.
TEST_F(ProjectWatchCommand, AWatchThatEndedStartsAgain) {
    const stdfs::path root = test_dir() / "later";
    stdfs::create_directories(root);
    const std::string id = project(root);
    stdfs::remove(root);
    write_file(root, "a file for now\n");
    EXPECT_EQ(watch(id).json, "null");
    EXPECT_TRUE(eventually([&] { return watcher() && watcher()->ended.load(); }));
    stdfs::remove(root);
    stdfs::create_directories(root);
    EXPECT_EQ(watch(id).json, "null");
    ASSERT_TRUE(watching());
    EXPECT_EQ(paths_of(until(root, "seen.txt")), std::vector<std::string>{"seen.txt"});
}

TEST_F(ProjectWatchCommand, TheWatchHoldsNeitherTheServerNorItself) {
    const stdfs::path root = repo("repo");
    EXPECT_EQ(watch(project(root)).json, "null");
    ASSERT_TRUE(watching());
    const std::weak_ptr<SharedWatcher> watch = watcher();
    const std::weak_ptr<ms::Server> weak = server_;
    state_ = std::make_shared<command_table::ManagedState>();
    server_.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(eventually([] { return threads_named("project-watch") == 0; }));
}

TEST_F(ProjectWatchCommand, BadInput) {
    const Answer unknown = watch("nope");
    EXPECT_FALSE(unknown.resolved);
    EXPECT_EQ(unknown.json, quoted("unknown project nope"));
    EXPECT_EQ(watcher(), nullptr);
    const Answer missing_id = call_at_once(table_, "watch_project", "{}", state_);
    EXPECT_FALSE(missing_id.resolved);

    // A folder that is gone: the watch is held and its thread waits.
    const stdfs::path gone = test_dir() / "gone";
    stdfs::create_directories(gone);
    const std::string gone_id = project(gone);
    stdfs::remove(gone);
    EXPECT_EQ(watch(gone_id).json, "null");
    ASSERT_NE(watcher(), nullptr);
    EXPECT_TRUE(eventually([] { return threads_named("project-watch") == 1; }));
    {
        std::lock_guard guard(watcher()->lock);
        EXPECT_EQ(watcher()->watcher->folder_count(), 0u);
    }

    // A folder that is no repository: no branch, no changes.
    const stdfs::path plain = test_dir() / "plain";
    stdfs::create_directories(plain);
    EXPECT_EQ(watch(project(plain)).json, "null");
    ASSERT_TRUE(watching());
    const std::vector<Json> events = until(plain, "f");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0]["branch"].is_null());
    EXPECT_EQ(events[0]["changes"], Json::array());
    // The unknown id left the watch in place.
    const std::shared_ptr<SharedWatcher> held = watcher();
    EXPECT_FALSE(watch("nope").resolved);
    EXPECT_EQ(watcher(), held);
}

TEST_F(ProjectWatchCommand, IgnoredAndOutsideChangesGiveNoEventButNewFoldersDo) {
    const stdfs::path root = repo("repo");
    write_file(root / ".gitignore", "build/\n*.log\n");
    git(root, {"add", "-A"});
    git(root, {"-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", "ignore"});
    const stdfs::path outside = test_dir() / "outside";
    stdfs::create_directories(outside);
    stdfs::create_directory_symlink(outside, root / "out");
    stdfs::create_directory_symlink("/", root / "slash");
    stdfs::create_directories(root / "node_modules/pkg");
    EXPECT_EQ(watch(project(root)).json, "null");
    ASSERT_TRUE(watching());

    for (const char* path : {"build/x.o", "app.log", "node_modules/pkg/i.js", "target/debug/t", "sub/target/t"})
        write_file(root / path, "ignored\n");
    write_file(outside / "far.txt", "outside\n");
    std::vector<Json> events = until(root, "mark");
    ASSERT_EQ(events.size(), 1u);
    // "sub" is a new folder of its own; what lies in its target folder is not.
    EXPECT_EQ(paths_of(events), (std::vector<std::string>{"mark", "sub"}));

    // A folder made now is reported with what is made in it at once, and watched.
    write_file(root / "later/deeper/new.txt", "new\n");
    const std::vector<std::string> later = paths_of(until(root, "mark2"));
    EXPECT_NE(std::find(later.begin(), later.end(), "later/deeper/new.txt"), later.end());
}

TEST_F(ProjectWatchCommand, ABurstComesInSeveralEventsEachPathOnce) {
    const stdfs::path root = repo("repo");
    EXPECT_EQ(watch(project(root)).json, "null");
    ASSERT_TRUE(watching());
    std::set<std::string> written;
    for (int i = 0; i < 30; ++i) {
        const std::string name = "burst" + std::to_string(100 + i);
        // Moved in whole: a write that a flush fell into the middle of would rightly be listed twice.
        write_file(root.parent_path() / name, "x\n");
        stdfs::rename(root.parent_path() / name, root / name);
        written.insert(name);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const std::vector<Json> events = until(root, "zz-end");
    EXPECT_GT(events.size(), 1u);
    std::multiset<std::string> seen;
    for (const std::string& path : paths_of(events)) seen.insert(path);
    written.insert("zz-end");
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), written);
    EXPECT_EQ(seen.size(), written.size()) << "a path came in two events";
}

TEST_F(ProjectWatchCommand, TenThousandFilesAtOnceLoseNoPath) {
    const stdfs::path root = repo("repo");
    stdfs::create_directories(root / "many");
    EXPECT_EQ(watch(project(root)).json, "null");
    ASSERT_TRUE(watching());
    for (int i = 0; i < 10'000; ++i) {
        const int fd =
            ::open((root / "many" / ("f" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    const std::vector<std::string> paths = paths_of(until(root, "zz-end"));
    const std::set<std::string> seen(paths.begin(), paths.end());
    EXPECT_EQ(seen.size(), 10'001u);
    EXPECT_EQ(seen.size(), paths.size());
}

TEST_F(ProjectWatchCommand, AlternatingProjectsLeavesOneWatchAndNoDescriptors) {
    const stdfs::path a = repo("a");
    const stdfs::path b = repo("b");
    const std::string ids[] = {project(a), project(b)};
    const int before = open_descriptors();
    for (int i = 0; i < 100; ++i) EXPECT_EQ(watch(ids[i % 2]).json, "null");
    // A thread takes its name once it runs, so the last watch's reader may not have one yet.
    EXPECT_TRUE(eventually([] { return threads_named("project-watch") == 1; }));
    EXPECT_TRUE(eventually([] { return threads_named("project-notices") == 1; }));
    // The last watch is b's, and it reports.
    ASSERT_TRUE(watching());
    const std::vector<Json> events = until(b, "mark");
    EXPECT_EQ(events.back()["projectId"], ids[1]);

    // Moving the project's folder empties the slot, and the watch ends with it.
    const stdfs::path moved = repo("moved");
    MV_ASSERT_OK(ms::threads::ops::relocate_project(*server_, ids[1], moved.string()));
    EXPECT_EQ(watcher(), nullptr);
    EXPECT_TRUE(eventually([] { return threads_named("project-watch") == 0; }));
    EXPECT_EQ(threads_named("project-notices"), 0);
    EXPECT_TRUE(eventually([&] { return open_descriptors() == before; }))
        << open_descriptors() << " descriptors, " << before << " before";
}

}  // namespace
}  // namespace morvellan::commands::support
