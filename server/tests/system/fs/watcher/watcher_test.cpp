#include "system/fs/watcher/watcher.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/count.h"
#include "support/result_assert.h"
#include "support/test_dir.h"

namespace morvellan_server::system::fs {
namespace {

namespace stdfs = std::filesystem;
using morvellan_test::test_dir;

constexpr auto kGuard = std::chrono::seconds(60);

void touch(const stdfs::path& path, const std::string& text = "x") {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << text;
}

using Events = std::vector<WatchEvent>;

bool holds(const WatchEvent& event, WatchKind kind, const stdfs::path& path) {
    return event.kind == kind && std::find(event.paths.begin(), event.paths.end(), path) != event.paths.end();
}
bool has(const Events& events, WatchKind kind, const stdfs::path& path) {
    return std::any_of(events.begin(), events.end(), [&](const WatchEvent& e) { return holds(e, kind, path); });
}
bool any_below(const Events& events, const stdfs::path& folder) {
    for (const auto& event : events)
        for (const auto& path : event.paths)
            if (path == folder || path.native().starts_with(folder.native() + "/")) return true;
    return false;
}
std::size_t creates_below(const Events& events, const stdfs::path& folder) {
    std::size_t count = 0;
    for (const auto& event : events)
        if (event.kind == WatchKind::Create && any_below(Events{event}, folder)) ++count;
    return count;
}

// Raises its count when the last holder lets go of it: the callback holding it was released.
struct Released {
    explicit Released(morvellan_test::Count* count) : count(count) {}
    ~Released() { count->raise(); }
    Released(const Released&) = delete;
    Released& operator=(const Released&) = delete;
    morvellan_test::Count* count;
};

// What the callback was handed, in order, and a wait on it.
class Recorder {
public:
    Watcher::Callback callback() {
        return [this](Result<WatchEvent> outcome) { record(std::move(outcome)); };
    }
    void record(Result<WatchEvent> outcome) {
        std::lock_guard lock(mutex_);
        if (outcome)
            events_.push_back(*outcome);
        else
            errors_.push_back(outcome.error());
        changed_.notify_all();
    }
    // True once `done` holds for the events and errors so far; false when the guard passed.
    bool wait(const std::function<bool(const Events&, const std::vector<std::string>&)>& done) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kGuard, [&] { return done(events_, errors_); });
    }
    bool wait_event(WatchKind kind, const stdfs::path& path) {
        return wait([&](const Events& events, const auto&) { return has(events, kind, path); });
    }
    Events events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::string> errors() {
        std::lock_guard lock(mutex_);
        return errors_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    Events events_;
    std::vector<std::string> errors_;
};

class FolderWatcher : public ::testing::Test {
protected:
    void start(WatchOptions options = {}) {
        MV_ASSERT_OK_AND_ASSIGN(watcher, Watcher::start("watch-test", recorder.callback(), std::move(options)));
        MV_ASSERT_OK(watcher->watch(root));
    }
    // The creation of a fresh empty file at the root (one event): everything done before it has
    // been reported.
    void sync() {
        const stdfs::path mark = root / ("mark" + std::to_string(++marks));
        std::ofstream{mark};
        ASSERT_TRUE(recorder.wait_event(WatchKind::Create, mark));
    }

    stdfs::path root = [] {
        stdfs::create_directories(test_dir() / "root");
        return test_dir() / "root";
    }();
    Recorder recorder;
    std::unique_ptr<Watcher> watcher;
    int marks = 0;
};

TEST_F(FolderWatcher, NewFoldersAreWatchedAndWalked) {
    start();
    stdfs::create_directories(root / "a/b/c");
    touch(root / "a/b/c/f");
    EXPECT_TRUE(recorder.wait_event(WatchKind::Create, root / "a"));
    EXPECT_TRUE(recorder.wait_event(WatchKind::Create, root / "a/b/c/f"));
    touch(root / "a/b/c/f", "more");
    EXPECT_TRUE(recorder.wait_event(WatchKind::Modify, root / "a/b/c/f"));
    stdfs::remove(root / "a/b/c/f");
    EXPECT_TRUE(recorder.wait_event(WatchKind::Remove, root / "a/b/c/f"));
    const std::string odd = "name\xff\xfe";
    touch(root / odd);
    EXPECT_TRUE(recorder.wait_event(WatchKind::Create, root / odd));
    // Reading wakes nobody.
    sync();
    const auto before = recorder.events().size();
    std::ifstream(root / odd).get();
    sync();
    EXPECT_EQ(recorder.events().size(), before + 1);
    EXPECT_TRUE(recorder.errors().empty());
}

TEST_F(FolderWatcher, MovesInRenamesAndMovesOut) {
    start();
    const stdfs::path outside = test_dir() / "outside";
    for (int i = 0; i < 10; ++i) {
        stdfs::create_directories(outside / "tree" / std::to_string(i));
        for (int j = 0; j < 100; ++j) touch(outside / "tree" / std::to_string(i) / std::to_string(j));
    }
    stdfs::rename(outside / "tree", root / "tree");
    EXPECT_TRUE(recorder.wait([&](const Events& events, const auto&) {
        return creates_below(events, root / "tree") >= 1011;  // the folder, 10 below it, 1000 files
    }));
    EXPECT_EQ(watcher->folder_count(), 12u);

    stdfs::rename(root / "tree", root / "renamed");
    touch(root / "renamed/3/new");
    EXPECT_TRUE(recorder.wait_event(WatchKind::Create, root / "renamed/3/new"));
    EXPECT_EQ(watcher->folder_count(), 12u);

    stdfs::rename(root / "renamed", outside / "gone");
    EXPECT_TRUE(recorder.wait_event(WatchKind::Remove, root / "renamed"));
    touch(outside / "gone/3/later");
    sync();
    EXPECT_FALSE(any_below(recorder.events(), outside));
    EXPECT_FALSE(any_below(recorder.events(), root / "renamed/3/later"));
    EXPECT_EQ(watcher->folder_count(), 1u);
}

TEST_F(FolderWatcher, LinksAreNotFollowedAndSkippedFoldersNotEntered) {
    const stdfs::path outside = test_dir() / "outside";
    stdfs::create_directories(outside);
    stdfs::create_directories(root / "node_modules/pkg");
    stdfs::create_directory_symlink("/", root / "to-root");
    stdfs::create_directory_symlink(".", root / "loop");
    WatchOptions options;
    options.skip_folder = [](const stdfs::path& folder) { return folder.filename() == "node_modules"; };
    start(std::move(options));
    stdfs::create_directory_symlink(outside, root / "to-outside");
    EXPECT_TRUE(recorder.wait_event(WatchKind::Create, root / "to-outside"));
    touch(outside / "f");
    touch(root / "node_modules/pkg/f");
    stdfs::create_directories(root / "sub/node_modules");
    touch(root / "sub/node_modules/f");
    sync();
    EXPECT_EQ(watcher->folder_count(), 2u);  // the root and sub
    const Events events = recorder.events();
    EXPECT_FALSE(any_below(events, outside));
    EXPECT_FALSE(any_below(events, root / "node_modules"));
    EXPECT_FALSE(any_below(events, root / "to-outside/f"));
    EXPECT_FALSE(any_below(events, root / "sub/node_modules/f"));
}

long max_queued_events() {
    std::ifstream in("/proc/sys/fs/inotify/max_queued_events");
    long value = 0;
    in >> value;
    return value;
}

TEST_F(FolderWatcher, AnOverflowGivesOneRescanAndWatchesWhatIsMissing) {
    const long limit = max_queued_events();
    ASSERT_GT(limit, 0);
    if (limit > 100000) GTEST_SKIP() << "max_queued_events is " << limit << ", too many files to make";
    std::mutex gate;
    std::unique_lock held(gate);
    std::atomic<bool> blocked = false;
    morvellan_test::Count first;
    MV_ASSERT_OK_AND_ASSIGN(watcher, Watcher::start("watch-test", [&](Result<WatchEvent> outcome) {
                                if (!blocked.exchange(true)) {
                                    first.raise();
                                    std::lock_guard wait(gate);
                                }
                                recorder.record(std::move(outcome));
                            }));
    MV_ASSERT_OK(watcher->watch(root));
    touch(root / "first");
    ASSERT_TRUE(first.wait_for(1));
    const long files = limit + limit / 4;
    for (long i = 0; i < files; ++i) touch(root / ("f" + std::to_string(i)));
    for (int i = 0; i < 5; ++i) stdfs::create_directories(root / ("late" + std::to_string(i)) / "inner");
    held.unlock();
    ASSERT_TRUE(recorder.wait([&](const Events& events, const auto&) {
        return std::any_of(events.begin(), events.end(), [](const WatchEvent& e) { return e.rescan; });
    }));
    touch(root / "late4/inner/after");
    EXPECT_TRUE(recorder.wait_event(WatchKind::Create, root / "late4/inner/after"));
    sync();
    const Events events = recorder.events();
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const WatchEvent& e) { return e.rescan; }), 1);
    EXPECT_EQ(watcher->folder_count(), 11u);
}

TEST_F(FolderWatcher, ARefusedWatchIsAnErrorAndTheRestGoesOn) {
    for (int i = 0; i < 60; ++i) stdfs::create_directories(root / ("d" + std::to_string(i)));
    std::atomic<int> calls = 0;
    WatchOptions options;
    options.add_watch = [&](int fd, const char* path, std::uint32_t mask) {
        if (++calls == 50) {
            errno = ENOSPC;
            return -1;
        }
        return ::inotify_add_watch(fd, path, mask);
    };
    start(std::move(options));
    ASSERT_TRUE(recorder.wait([](const Events&, const std::vector<std::string>& errors) { return !errors.empty(); }));
    const std::vector<std::string> errors = recorder.errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("Could not watch " + root.string() + "/d")) << errors[0];
    EXPECT_NE(errors[0].find("space"), std::string::npos) << errors[0];
    EXPECT_EQ(watcher->folder_count(), 60u);
    for (int i = 0; i < 60; ++i) touch(root / ("d" + std::to_string(i)) / "f");
    sync();
    int seen = 0;
    for (int i = 0; i < 60; ++i)
        seen += has(recorder.events(), WatchKind::Create, root / ("d" + std::to_string(i)) / "f");
    EXPECT_EQ(seen, 59);
}

TEST_F(FolderWatcher, ARemovedRootIsAnErrorAndTheThreadEnds) {
    stdfs::create_directories(root / "a/b");
    morvellan_test::Count released;
    auto token = std::make_shared<Released>(&released);
    MV_ASSERT_OK_AND_ASSIGN(watcher, Watcher::start("watch-test", [this, token](Result<WatchEvent> outcome) {
                                recorder.record(std::move(outcome));
                            }));
    token.reset();
    MV_ASSERT_OK(watcher->watch(root));
    stdfs::remove_all(root);
    ASSERT_TRUE(recorder.wait([](const Events&, const std::vector<std::string>& errors) { return !errors.empty(); }));
    EXPECT_EQ(recorder.errors()[0], "The watched folder " + root.string() + " is gone");
    EXPECT_EQ(watcher->folder_count(), 0u);
    // The thread ended by itself: its callback is released before the watcher is dropped.
    EXPECT_TRUE(released.wait_for(1));
    watcher.reset();
}

TEST_F(FolderWatcher, DroppingDuringAFloodAndFromInsideTheCallback) {
    std::atomic<bool> dropped = false;
    std::atomic<int> late = 0;
    morvellan_test::Count some;
    MV_ASSERT_OK_AND_ASSIGN(watcher, Watcher::start("watch-test", [&](Result<WatchEvent>) {
                                if (dropped.load()) late.fetch_add(1);
                                some.raise();
                            }));
    MV_ASSERT_OK(watcher->watch(root));
    std::atomic<bool> stop = false;
    std::thread flood([&] {
        for (int i = 0; !stop.load(); ++i) touch(root / ("f" + std::to_string(i % 5000)));
    });
    ASSERT_TRUE(some.wait_for(100));
    watcher.reset();
    dropped.store(true);
    stop.store(true);
    flood.join();
    EXPECT_EQ(late.load(), 0);

    // From inside: the callback drops its own watcher, and its thread ends without joining itself.
    morvellan_test::Count released;
    auto holder = std::make_shared<std::unique_ptr<Watcher>>();
    auto token = std::make_shared<Released>(&released);
    std::atomic<int> calls = 0;
    MV_ASSERT_OK_AND_ASSIGN(*holder, Watcher::start("watch-test", [holder, token, &calls](Result<WatchEvent>) {
        calls.fetch_add(1);
        holder->reset();
    }));
    token.reset();
    MV_ASSERT_OK((*holder)->watch(root));
    touch(root / "wake");
    touch(root / "again");
    EXPECT_TRUE(released.wait_for(1));
    EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace morvellan_server::system::fs
