#include "secrets/sweep.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "secrets/secret_file.h"
#include "support/log_capture.h"
#include "support/result_assert.h"
#include "support/test_dir.h"
#include "system/helpers.h"

namespace morvellan_server::secrets {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using morvellan_test::test_dir;
using morvellan_test::write_file;
using Clock = std::chrono::system_clock;

void set_modified(const stdfs::path& path, Clock::time_point at) {
    const auto since = at.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = seconds.count();
    times[0].tv_nsec = times[1].tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::set<std::string> entries(const stdfs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

TEST(DeleteExpiredSecrets, DeletesWhatIsOlderThanADayAndNothingElse) {
    morvellan_test::LogCapture log;
    const stdfs::path folder = test_dir() / "secrets";
    const Clock::time_point now = Clock::now();
    const struct {
        std::string name;
        Clock::duration age;
    } files[] = {
        {"exactly-a-day", 86400s},
        {"a-day-and-a-millisecond", 86400s + 1ms},
        {"a-day-and-a-second", 86401s},
        {"an-hour", 1h},
        {"future", -1h},
        {"far-future", -48h},
        {"old.partial", 48h},
        {"old-a", 72h},
        {"old-b", 72h},
        {"old-c", 72h},
    };
    for (const auto& f : files) {
        write_file(folder / f.name, "secret");
        set_modified(folder / f.name, now - f.age);
    }
    // An old link goes, but what it points to stays.
    write_file(test_dir() / "target", "keep");
    stdfs::create_symlink(test_dir() / "target", folder / "old-link");
    set_modified(folder / "old-link", now - 72h);
    set_modified(test_dir() / "target", now - 72h);
    // A folder in the way is logged and passed over.
    stdfs::create_directory(folder / "old-folder");
    set_modified(folder / "old-folder", now - 72h);

    log.take();
    delete_expired_secrets(test_dir(), now);
    const std::string logged = log.take();

    EXPECT_EQ(entries(folder),
              (std::set<std::string>{"exactly-a-day", "an-hour", "future", "far-future", "old-folder"}));
    EXPECT_EQ(morvellan_test::read_file(test_dir() / "target"), "keep");
    EXPECT_THAT(logged, ::testing::HasSubstr("morvellan_server::secrets"));
    EXPECT_THAT(logged, ::testing::HasSubstr("could not delete an expired secret file: Is a directory (os error 21)"));

    // Each later pass tries the folder again; a future file goes once it is more than a day past.
    log.take();
    delete_expired_secrets(test_dir(), now + 49h);
    EXPECT_THAT(log.take(), ::testing::HasSubstr("could not delete an expired secret file"));
    EXPECT_EQ(entries(folder), (std::set<std::string>{"far-future", "old-folder"}));
}

TEST(DeleteExpiredSecrets, AMissingFolderIsQuiet) {
    morvellan_test::LogCapture log;
    log.take();
    delete_expired_secrets(test_dir() / "nothing-here");
    EXPECT_EQ(log.take(), "");
}

TEST(DeleteExpiredSecrets, ALinkInPlaceOfTheFolderDeletesNothingInItsTarget) {
    const stdfs::path elsewhere = test_dir() / "elsewhere";
    write_file(elsewhere / "old", "keep");
    set_modified(elsewhere / "old", Clock::now() - 72h);
    stdfs::create_symlink(elsewhere, test_dir() / "secrets");

    delete_expired_secrets(test_dir());
    EXPECT_EQ(morvellan_test::read_file(elsewhere / "old"), "keep");
}

// Waits up to the limit for the condition; the sweep's first pass has no fixed time to finish in.
template <class F>
bool eventually(F condition) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

TEST(SecretSweep, TheFirstPassRunsAtOnceAndStoppingEndsTheThread) {
    const stdfs::path old_file = test_dir() / "secrets" / "two-days";
    write_file(old_file, "x");
    set_modified(old_file, Clock::now() - 48h);
    auto fresh = save_secret_file(test_dir(), "fresh");
    MV_ASSERT_OK(fresh);

    SecretSweep sweep = spawn_expired_secret_sweep(test_dir());
    EXPECT_TRUE(eventually([&] { return !stdfs::exists(old_file); }));
    EXPECT_TRUE(stdfs::exists(*fresh));
    // Wakes the thread from its hour of sleep and joins it; a second stop does nothing.
    sweep.stop();
    sweep.stop();

    // A sweep that is moved or destroyed while sleeping stops as well.
    SecretSweep moved;
    moved = spawn_expired_secret_sweep(test_dir());
    SecretSweep other = std::move(moved);
}

}  // namespace
}  // namespace morvellan_server::secrets
