#include "watch/tree.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/result_assert.h"
#include "support/scoped_env.h"
#include "support/test_dir.h"
#include "system/helpers.h"
#include "watch/ignore.h"
#include "workspace/git/git_fixture.h"

namespace morvellan_server::watch::tree {
namespace {

namespace stdfs = std::filesystem;
using morvellan_test::ScopedEnv;
using morvellan_test::test_dir;
using morvellan_test::write_file;
using system::fs::Watcher;
using system::fs::WatchEvent;

constexpr auto kGuard = std::chrono::seconds(60);

// The keys the project loop would put in its batches, in the order they came.
class Reported {
public:
    Reported(stdfs::path root) : root_(std::move(root)), rules_(ignore_rules(root_)) {}

    Watcher::Callback callback() {
        return [this](Result<WatchEvent> outcome) {
            std::lock_guard lock(mutex_);
            if (!outcome) {
                errors_.push_back(outcome.error());
                return;
            }
            for (const stdfs::path& path : outcome->paths) {
                const stdfs::path relative = path.lexically_relative(root_);
                if (relative.empty() || relative.native().starts_with("..")) continue;
                ++seen_;
                if (is_reportable_change(rules_, path, relative)) keys_.push_back(slash_path(relative));
            }
            changed_.notify_all();
        };
    }
    // Everything reported up to a fresh file at the root, which is reported last; its key is left out.
    std::vector<std::string> settle(const std::string& mark) {
        write_file(root_ / mark, "");
        std::unique_lock lock(mutex_);
        const bool came =
            changed_.wait_for(lock, kGuard, [&] { return std::find(keys_.begin(), keys_.end(), mark) != keys_.end(); });
        EXPECT_TRUE(came) << mark;
        std::vector<std::string> keys;
        for (std::string& key : keys_)
            if (key != mark) keys.push_back(std::move(key));
        keys_.clear();
        return keys;
    }
    std::size_t seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    std::vector<std::string> errors() {
        std::lock_guard lock(mutex_);
        return errors_;
    }

private:
    stdfs::path root_;
    RootIgnoreRules rules_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> keys_;
    std::vector<std::string> errors_;
    std::size_t seen_ = 0;
};

class ProjectWatchTree : public ::testing::Test {
protected:
    std::string git(const std::vector<std::string>& args) {
        const auto run = morvellan_test::test_git(root, args);
        EXPECT_EQ(run.code, 0) << run.err;
        return run.out;
    }
    void start() {
        reported = std::make_unique<Reported>(root);
        MV_ASSERT_OK_AND_ASSIGN(watcher, Watcher::start("watch-test", reported->callback(), watch_options(root)));
        watch_path(*watcher, root);
    }

    stdfs::path root = [] {
        stdfs::create_directories(test_dir() / "project");
        return stdfs::canonical(test_dir() / "project");
    }();
    ScopedEnv no_system_{"GIT_CONFIG_NOSYSTEM", "1"};
    ScopedEnv author_{"GIT_AUTHOR_NAME", "Test"}, committer_{"GIT_COMMITTER_NAME", "Test"};
    ScopedEnv author_mail_{"GIT_AUTHOR_EMAIL", "t@example.com"},
        committer_mail_{"GIT_COMMITTER_EMAIL", "t@example.com"};
    std::unique_ptr<Reported> reported;
    std::unique_ptr<Watcher> watcher;
};

TEST(ProjectWatchTreeFolders, WhichFoldersAreNeverEntered) {
    const stdfs::path root = "/r/project";
    const std::vector<std::pair<std::string, bool>> cases = {
        {".git", false},           {".git/refs", true},        {".git/objects", true},
        {"node_modules", true},    {"a/b/node_modules", true}, {"target", true},
        {"crates/a/target", true}, {"sub/.git", true},         {"src", false},
        {"Target", false},         {"src/.github", false},     {"x.git", false},
    };
    for (const auto& [folder, want] : cases) {
        EXPECT_EQ(never_entered(root, root / folder), want) << folder;
        EXPECT_EQ(never_entered(root.native() + "/", root.native() + "/./" + folder + "/"), want) << folder;
    }
    EXPECT_FALSE(never_entered(root, root));
    EXPECT_FALSE(never_entered(root, "/elsewhere/node_modules/x"));
}

// A commit changes only direct entries of .git that are reported; a new branch moves HEAD.
TEST_F(ProjectWatchTree, GitCommitAndCheckoutAsTheWatchSeesThem) {
    git({"init", "-q", "-b", "main", "."});
    write_file(root / "a.txt", "a\n");
    git({"add", "a.txt"});
    start();
    EXPECT_TRUE(reported->settle("mark0").empty());

    git({"commit", "-q", "-m", "first"});
    const std::vector<std::string> commit = reported->settle("mark1");
    const std::set<std::string> keys(commit.begin(), commit.end());
    for (const std::string& key : keys) {
        EXPECT_TRUE(key.starts_with(".git/")) << key;
        EXPECT_EQ(key.find('/', 5), std::string::npos) << key;
    }
    for (const char* key : {".git/index", ".git/COMMIT_EDITMSG", ".git/HEAD.lock"})
        EXPECT_TRUE(keys.contains(key)) << key;
    EXPECT_FALSE(keys.contains(".git/index.lock"));

    git({"checkout", "-q", "-b", "feature"});
    const std::vector<std::string> checkout = reported->settle("mark2");
    EXPECT_TRUE(std::find(checkout.begin(), checkout.end(), ".git/HEAD") != checkout.end());
    for (const std::string& key : checkout) EXPECT_EQ(key.find('/', 5), std::string::npos) << key;
    EXPECT_TRUE(reported->errors().empty());
}

// A dependency tree written while the watch runs takes no watch and reports nothing; nor do a
// target folder and a nested repository.
TEST_F(ProjectWatchTree, ADependencyTreeTakesNoWatches) {
    stdfs::create_directories(root / "src");
    start();
    const std::size_t folders = watcher->folder_count();
    for (int i = 0; i < 5'000; ++i)
        write_file(root / "node_modules" / ("pkg" + std::to_string(i / 100)) / ("f" + std::to_string(i) + ".js"), "x");
    write_file(root / "crates/a/target/debug/app", "x");
    write_file(root / "sub/.git/config", "x");
    write_file(root / "src/main.c", "x");
    const std::vector<std::string> keys = reported->settle("mark");
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()),
              (std::set<std::string>{"crates", "crates/a", "sub", "src/main.c"}));
    // node_modules, crates/a, sub/.git: no watch below them; crates, crates/a and sub are ordinary folders.
    EXPECT_EQ(watcher->folder_count(), folders + 3);
    EXPECT_TRUE(reported->errors().empty());
}

TEST_F(ProjectWatchTree, AFailedWatchIsLoggedAndTheCallerGoesOn) {
    morvellan_test::LogCapture log;
    reported = std::make_unique<Reported>(root);
    MV_ASSERT_OK_AND_ASSIGN(watcher, Watcher::start("watch-test", reported->callback(), watch_options(root)));
    const stdfs::path missing = root / "missing";
    watch_path(*watcher, missing);
    EXPECT_NE(log.text().find("[warning] morvellan_server::watch::tree: failed to watch " + missing.string() +
                              ": Could not watch " + missing.string() + ": "),
              std::string::npos)
        << log.text();
    EXPECT_EQ(watcher->folder_count(), 0u);
    watch_path(*watcher, root);
    EXPECT_TRUE(reported->settle("mark").empty());
}

}  // namespace
}  // namespace morvellan_server::watch::tree
