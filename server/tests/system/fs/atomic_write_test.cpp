#include "system/fs/atomic_write.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/result_assert.h"
#include "support/test_dir.h"
#include "system/fs/forked.h"
#include "system/helpers.h"

namespace morvellan_server::system::fs {
namespace {

namespace stdfs = std::filesystem;
using morvellan_test::read_file;
using morvellan_test::test_dir;
using morvellan_test::write_file;

std::set<std::string> entries(const stdfs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

mode_t mode_of(const stdfs::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

TEST(WriteFileAtomic, CreatesTheMissingFoldersOwnerOnlyAndLeavesNoTemporary) {
    const stdfs::path folder = test_dir() / "data" / "morvellan";
    const stdfs::path target = folder / "providers.json";
    MV_ASSERT_OK(write_file_atomic(target, "[1]"));
    EXPECT_EQ(read_file(target), "[1]");
    EXPECT_EQ(entries(folder), std::set<std::string>{"providers.json"});
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(test_dir() / "data"), 0700u);

    MV_ASSERT_OK(write_file_atomic(target, ""));
    EXPECT_EQ(read_file(target), "");
    EXPECT_EQ(entries(folder), std::set<std::string>{"providers.json"});
}

TEST(WriteFileAtomic, AReplacedFileKeepsItsModeAndALinkIsReplacedByAPrivateFile) {
    for (const mode_t mode : {0755u, 0640u, 0600u, 0400u}) {
        const stdfs::path target = test_dir() / ("script-" + std::to_string(mode));
        write_file(target, "old");
        ASSERT_EQ(::chmod(target.c_str(), mode), 0);
        MV_ASSERT_OK(write_file_atomic(target, "new"));
        EXPECT_EQ(read_file(target), "new");
        EXPECT_EQ(mode_of(target), mode) << std::oct << mode;
    }
    // The link's own mode says nothing; the file that replaces it is private, the link's target untouched.
    const stdfs::path shared = test_dir() / "shared";
    write_file(shared, "theirs");
    ASSERT_EQ(::chmod(shared.c_str(), 0644), 0);
    stdfs::create_symlink(shared, test_dir() / "link");
    MV_ASSERT_OK(write_file_atomic(test_dir() / "link", "ours"));
    EXPECT_EQ(mode_of(test_dir() / "link"), 0600u);
    EXPECT_EQ(read_file(shared), "theirs");
}

TEST(WriteFileAtomic, ATargetWithoutAFileNameHasNoConfigFolder) {
    for (const char* target : {"/", ""}) {
        const Status written = write_file_atomic(target, "x");
        ASSERT_FALSE(written) << target;
        EXPECT_EQ(written.error(), "No config folder");
    }
}

TEST(WriteFileAtomic, AFileWhereTheFolderShouldBeIsTheSystemsError) {
    write_file(test_dir() / "blocker", "");
    const Status written = write_file_atomic(test_dir() / "blocker" / "a.json", "x");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "Not a directory (os error 20)");
}

TEST(WriteFileAtomic, ASuccessfulWriteRemovesOnlyTheLeftoversOfItsOwnTarget) {
    const stdfs::path folder = test_dir() / "cfg";
    for (const char* name : {"providers.json.a1B2c3.tmp", "providers.json.tmp", "providers.json.abc.tmp",
                             "other.json.a1B2c3.tmp", "providers.json.a1-2c3.tmp"}) {
        write_file(folder / name, "left");
    }
    stdfs::create_directory(folder / "providers.json.zzzzzz.tmp");
    MV_ASSERT_OK(write_file_atomic(folder / "providers.json", "new"));
    EXPECT_EQ(entries(folder), (std::set<std::string>{"providers.json", "providers.json.tmp", "providers.json.abc.tmp",
                                                      "other.json.a1B2c3.tmp", "providers.json.a1-2c3.tmp",
                                                      "providers.json.zzzzzz.tmp"}));
}

// The file tools' sweep takes only the temporaries in their own form, and none a writer still holds.
TEST(RemoveStaleTemporaries, TakesOnlyItsOwnFormAndNoLiveTemporary) {
    const stdfs::path folder = test_dir() / "project";
    const struct {
        const char* name;
        bool swept;
    } cases[] = {
        {"main.c.morvellan.a1B2c3.tmp", true},
        {"main.c.morvellan.backup.tmp", true},
        {"main.c.backup.tmp", false},  // the user's
        {"main.c.a1B2c3.tmp", false},
        {"main.c.morvellan.tmp", false},
        {"main.c.morvellan.a1-2c3.tmp", false},
        {"main.c.morvellan.a1B2c3d.tmp", false},
        {"main.c.morvellanXa1B2c3.tmp", false},
        {"other.c.morvellan.a1B2c3.tmp", false},
        {"main.cc.morvellan.a1B2c3.tmp", false},
    };
    for (const auto& c : cases) write_file(folder / c.name, "left");
    stdfs::create_directory(folder / "main.c.morvellan.zzzzzz.tmp");
    write_file(folder / "kept", "theirs");
    stdfs::create_symlink("kept", folder / "main.c.morvellan.linked.tmp");
    MV_ASSERT_OK_AND_ASSIGN(const Temporary live, create_temporary(folder / "main.c", "morvellan"));
    EXPECT_TRUE(is_temporary_for(stdfs::path(live.path).filename().native(), "main.c", "morvellan")) << live.path;

    remove_stale_temporaries(folder, "main.c", "morvellan");
    for (const auto& c : cases) EXPECT_EQ(!stdfs::exists(folder / c.name), c.swept) << c.name;
    EXPECT_TRUE(stdfs::is_directory(folder / "main.c.morvellan.zzzzzz.tmp"));
    EXPECT_TRUE(stdfs::is_symlink(folder / "main.c.morvellan.linked.tmp"));
    EXPECT_EQ(read_file(folder / "kept"), "theirs");
    EXPECT_TRUE(stdfs::exists(live.path)) << "a temporary still being written";
    ::close(live.fd);
    remove_stale_temporaries(folder, "main.c", "morvellan");
    EXPECT_FALSE(stdfs::exists(live.path)) << "its writer is gone";
}

// Eight writers at once under one name: each gets a file of its own, and no name that something
// already holds (a dangling link, a folder) is taken or followed.
TEST(WriteNewFileAtomic, WritersAtOnceNeverShareAFile) {
    const stdfs::path folder = test_dir() / "sessions" / "s1";
    stdfs::create_directories(folder);
    stdfs::create_symlink(test_dir() / "nowhere.txt", folder / "out.txt");
    stdfs::create_directory(folder / "out-2.txt");
    const auto name_for = [](std::size_t n) {
        return n == 1 ? std::string("out.txt") : "out-" + std::to_string(n) + ".txt";
    };
    constexpr int kWriters = 8;
    std::vector<Result<stdfs::path>> written(kWriters, fail("not run"));
    {
        std::vector<std::thread> writers;
        for (int w = 0; w < kWriters; ++w) {
            writers.emplace_back([&, w] {
                written[w] =
                    write_new_file_atomic(folder, name_for, "writer " + std::to_string(w) + std::string(1 << 16, 'x'));
            });
        }
        for (std::thread& writer : writers) writer.join();
    }
    std::set<std::string> names;
    for (int w = 0; w < kWriters; ++w) {
        MV_ASSERT_OK(written[w]);
        EXPECT_EQ(read_file(*written[w]), "writer " + std::to_string(w) + std::string(1 << 16, 'x'));
        EXPECT_EQ(mode_of(*written[w]), 0600u);
        names.insert(written[w]->filename().string());
    }
    std::set<std::string> expected = {"out.txt", "out-2.txt"};
    for (std::size_t n = 3; n < 3 + kWriters; ++n) expected.insert(name_for(n));
    EXPECT_EQ(entries(folder), expected);
    EXPECT_EQ(names.size(), static_cast<std::size_t>(kWriters));
    EXPECT_FALSE(stdfs::exists(test_dir() / "nowhere.txt"));
}

std::string version(int n) {
    // Large enough that a kill often lands inside the write.
    return "v" + std::to_string(n) + ":" + std::string(256 * 1024, static_cast<char>('a' + n % 26)) + ":end";
}

// The version number the text is complete for, else -1.
int complete_version(const std::string& text) {
    const std::size_t colon = text.find(':');
    if (text.size() < 2 || text[0] != 'v' || colon == std::string::npos) return -1;
    const int n = std::atoi(text.substr(1, colon - 1).c_str());
    return text == version(n) ? n : -1;
}

TEST(WriteFileAtomic, AWriterKilledAtAnyPointLeavesTheOldOrTheNewContent) {
    const stdfs::path folder = test_dir() / "cfg";
    const stdfs::path target = folder / "providers.json";
    MV_ASSERT_OK(write_file_atomic(target, version(0)));
    std::mt19937 random(std::random_device{}());
    int last = 0;
    int killed_with_leftover = 0;
    for (int round = 0; round < 40; ++round) {
        const int start = last;
        const pid_t writer = morvellan_test::fork_child([&] {
            for (int n = start + 1;; ++n) {
                if (!write_file_atomic(target, version(n))) ::_exit(3);
            }
        });
        ASSERT_GT(writer, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(random)));
        ::kill(writer, SIGKILL);
        int status = 0;
        ::waitpid(writer, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own";

        const int seen = complete_version(read_file(target));
        ASSERT_GE(seen, last) << "round " << round << ": a torn or older file";
        if (entries(folder).size() > 1) ++killed_with_leftover;

        last = seen + 1;
        MV_ASSERT_OK(write_file_atomic(target, version(last)));
        EXPECT_EQ(entries(folder), std::set<std::string>{"providers.json"}) << "round " << round;
    }
    // How many kills landed inside a write (not asserted: it depends on timing).
    RecordProperty("kills_inside_a_write", killed_with_leftover);
}

TEST(WriteFileAtomic, AFullFolderKeepsTheOldFile) {
    const stdfs::path folder = test_dir() / "small";
    stdfs::create_directories(folder);
    const auto report = morvellan_test::in_private_mounts([&]() -> std::string {
        if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k") != 0) return "tmpfs mount failed";
        const stdfs::path target = folder / "providers.json";
        if (!write_file_atomic(target, "old")) return "the first write failed";
        {
            const int fd = ::open((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            const std::string block(4096, 'f');
            while (::write(fd, block.data(), block.size()) > 0) {}
            ::close(fd);
        }
        const Status written = write_file_atomic(target, std::string(32 * 1024, 'n'));
        if (written) return "the write into a full folder succeeded";
        if (written.error() != "No space left on device (os error 28)") return "error: " + written.error();
        if (read_file(target) != "old") return "the old file changed";
        if (entries(folder) != std::set<std::string>{"filler", "providers.json"}) return "a temporary was left";
        return "";
    });
    if (!report) GTEST_SKIP() << "mount namespaces are not available here";
    EXPECT_EQ(*report, "");
}

TEST(WriteFileAtomic, AReadOnlyFolderKeepsTheOldFile) {
    const stdfs::path folder = test_dir() / "locked";
    const stdfs::path target = folder / "providers.json";
    write_file(target, "old");
    const auto report = morvellan_test::in_private_mounts([&]() -> std::string {
        // Read-only for root as well: a read-only bind mount of the folder over itself.
        if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
            return "read-only bind mount failed";
        }
        const Status written = write_file_atomic(target, "new");
        if (written) return "the write into a read-only folder succeeded";
        if (written.error() != "Read-only file system (os error 30)") return "error: " + written.error();
        if (read_file(target) != "old") return "the old file changed";
        if (entries(folder) != std::set<std::string>{"providers.json"}) return "a temporary was left";
        return "";
    });
    if (!report) GTEST_SKIP() << "mount namespaces are not available here";
    EXPECT_EQ(*report, "");
}

TEST(WriteFileIfChanged, WritesOnlyOtherBytesAndReadsNoFolder) {
    const std::filesystem::path file = morvellan_test::test_dir() / "a" / "f.txt";
    EXPECT_EQ(read_whole_file(file), std::nullopt);
    MV_ASSERT_OK_AND_ASSIGN(bool wrote, write_file_if_changed(file, std::string("x\0y", 3)));
    EXPECT_TRUE(wrote);
    EXPECT_EQ(read_whole_file(file), std::string("x\0y", 3));
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    MV_ASSERT_OK_AND_ASSIGN(wrote, write_file_if_changed(file, std::string("x\0y", 3)));
    EXPECT_FALSE(wrote);
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    // A folder in the file's place reads as nothing and fails the write.
    EXPECT_EQ(read_whole_file(file.parent_path()), std::nullopt);
    EXPECT_FALSE(write_file_if_changed(file.parent_path(), "z"));
}

}  // namespace
}  // namespace morvellan_server::system::fs
