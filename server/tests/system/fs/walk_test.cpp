#include "system/fs/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "logging/thread.h"
#include "support/test_dir.h"
#include "system/fs/git_oracle.h"
#include "system/helpers.h"

namespace morvellan_server::system::fs {
namespace {

namespace stdfs = std::filesystem;
using morvellan_test::walked;
using morvellan_test::write_file;

// The walk in the order it comes, unsorted.
std::vector<std::string> walk_order(const stdfs::path& start) {
    std::vector<std::string> files;
    walk_files(start, [&](const WalkedFile& file) {
        files.emplace_back(file.path);
        return true;
    });
    return files;
}

std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : stdfs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

TEST(FileWalk, LinksAreNeverFollowedAndOnlyRegularFilesCome) {
    const stdfs::path top = morvellan_test::test_dir() / "tree";
    write_file(top / "real/x.txt", "x");
    write_file(top / ".hidden", "h");
    write_file(top / ".github/workflows/ci.yml", "y");
    write_file(top / "sub/.git", "gitdir: nowhere\n");
    write_file(top / ".git/config", "");
    write_file(top / "sub/kept", "k");
    stdfs::create_directory_symlink("real", top / "linked");
    stdfs::create_directory_symlink("..", top / "real/loop");
    stdfs::create_directory_symlink(top, top / "real/absolute-loop");
    stdfs::create_symlink("real/x.txt", top / "file-link");
    stdfs::create_symlink("nowhere", top / "dangling");
    ASSERT_EQ(::mkfifo((top / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(walked(top), (std::vector<std::string>{".github/workflows/ci.yml", ".hidden", "real/x.txt", "sub/kept"}));
    // A link as the start is taken to its folder.
    stdfs::create_directory_symlink(top / "real", morvellan_test::test_dir() / "start-link");
    EXPECT_EQ(walked(morvellan_test::test_dir() / "start-link"), std::vector<std::string>{"x.txt"});
    // What is not a folder gives nothing.
    EXPECT_TRUE(walked(top / "missing").empty());
    EXPECT_TRUE(walked(top / "real/x.txt").empty());
    EXPECT_TRUE(walked(top / "fifo").empty());
}

TEST(FileWalk, DepthFirstInTheOrderFoldersListAndStopsWhenAsked) {
    const stdfs::path top = morvellan_test::test_dir() / "tree";
    for (const char* file : {"b", "a/1", "a/2", "a/z/3", "c/4", "d", "c/e/5"}) write_file(top / file, "x");
    write_file(top / "\xE9t\xE9", "latin-1 name");
    // The same order as a recursive readdir, each folder finished before its next sibling.
    std::vector<std::string> expected;
    std::function<void(const stdfs::path&, const std::string&)> list = [&](const stdfs::path& dir,
                                                                           const std::string& prefix) {
        DIR* d = ::opendir(dir.c_str());
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            if (stdfs::is_directory(dir / name))
                list(dir / name, prefix + name + "/");
            else
                expected.push_back(prefix + name);
        }
        ::closedir(d);
    };
    list(top, "");
    EXPECT_EQ(walk_order(top), expected);
    EXPECT_NE(std::find(expected.begin(), expected.end(), "\xE9t\xE9"), expected.end());

    int seen = 0;
    walk_files(top, [&](const WalkedFile&) { return ++seen < 2; });
    EXPECT_EQ(seen, 2);
}

// Turns off the capabilities that let root read any folder, for this process.
bool drop_read_override() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        data[cap / 32].effective &= ~(1u << (cap % 32));
    }
    return ::syscall(SYS_capset, &header, data) == 0;
}

TEST(FileWalk, UnreadableFoldersAndFilesAreSkipped) {
    const stdfs::path top = morvellan_test::test_dir() / "tree";
    write_file(top / "open/a", "a");
    write_file(top / "closed/b", "b");
    write_file(top / "unlistable/c", "c");
    write_file(top / "z", "z");
    ASSERT_EQ(::chmod((top / "closed").c_str(), 0), 0);
    // Searchable but not readable: its entries cannot be listed.
    ASSERT_EQ(::chmod((top / "unlistable").c_str(), 0111), 0);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string report = drop_read_override() ? "" : "no capabilities";
        for (const auto& path : walked(top)) report += path + ";";
        if (::write(fds[1], report.data(), report.size()) < 0) ::_exit(2);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string report;
    char buffer[256];
    for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, std::size_t(got));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::chmod((top / "closed").c_str(), 0755);
    ::chmod((top / "unlistable").c_str(), 0755);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(report, "open/a;z;");
}

TEST(FileWalk, FiveThousandLevelsWithThreeDescriptorsAtMost) {
    const stdfs::path top = morvellan_test::test_dir() / "deep";
    stdfs::create_directories(top);
    constexpr int kDepth = 5000;
    // Paths this deep are longer than PATH_MAX: the tree is made, and removed, level by level.
    std::vector<int> levels{::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    for (int i = 0; i < kDepth; ++i) {
        ASSERT_EQ(::mkdirat(levels.back(), "d", 0755), 0);
        if (i == kDepth / 2) ::close(::openat(levels.back(), "half", O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
        levels.push_back(::openat(levels.back(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_GE(levels.back(), 0);
    }
    ::close(::openat(levels.back(), "bottom", O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    std::vector<std::string> paths;
    std::size_t most_open = 0;
    const std::size_t before = open_descriptors();
    walk_files(top, [&](const WalkedFile& file) {
        paths.emplace_back(file.path);
        struct stat info {};
        EXPECT_EQ(::fstatat(file.folder_fd, std::string(file.name).c_str(), &info, AT_SYMLINK_NOFOLLOW), 0);
        most_open = std::max(most_open, open_descriptors());
        return true;
    });
    std::string bottom;
    for (int i = 0; i < kDepth; ++i) bottom += "d/";
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0], bottom.substr(0, 2 * (kDepth / 2)) + "half");
    EXPECT_EQ(paths[1], bottom + "bottom");
    // The start's and the current folder's, whatever the depth (the tree's own are counted before).
    EXPECT_LE(most_open, before + 2);
    EXPECT_EQ(open_descriptors(), before);
    ::unlinkat(levels.back(), "bottom", 0);
    for (std::size_t i = levels.size() - 1; i > 0; --i) {
        ::close(levels[i]);
        ::unlinkat(levels[i - 1], "d", AT_REMOVEDIR);
        if (i - 1 == kDepth / 2) ::unlinkat(levels[i - 1], "half", 0);
    }
    ::close(levels[0]);
}

TEST(FileWalk, TwoHundredThousandFilesInOneFolder) {
    const stdfs::path top = morvellan_test::test_dir() / "wide";
    stdfs::create_directories(top);
    const int dir = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    constexpr int kFiles = 200000;
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "file-" + std::to_string(i);
        ::close(::openat(dir, name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    }
    ::close(dir);
    std::set<std::string> names;
    std::size_t visits = 0;
    walk_files(top, [&](const WalkedFile& file) {
        ++visits;
        names.emplace(file.name);
        return true;
    });
    EXPECT_EQ(visits, std::size_t(kFiles));
    EXPECT_EQ(names.size(), std::size_t(kFiles));
}

TEST(FileWalk, FilesMovedDuringTheWalkComeOnceAtMost) {
    const stdfs::path top = morvellan_test::test_dir() / "moving";
    constexpr int kMoving = 400;
    for (int i = 0; i < kMoving; ++i) write_file(top / "a" / ("m" + std::to_string(i)), "m");
    for (int i = 0; i < 200; ++i) write_file(top / "b/stable" / ("s" + std::to_string(i)), "s");
    stdfs::create_directories(top / "c");
    std::atomic<bool> stop{false};
    std::atomic<int> moves{0};
    auto mover = logging::spawn_joinable("walk-mover", "test", [&] {
        for (int round = 0; !stop.load(); ++round) {
            const char* from = round % 2 ? "c/" : "a/";
            const char* to = round % 2 ? "a/" : "c/";
            for (int i = 0; i < kMoving && !stop.load(); ++i) {
                const std::string name = "m" + std::to_string(i);
                ::rename((top / from / name).c_str(), (top / to / name).c_str());
                ++moves;
            }
            // The folders themselves move too.
            ::rename((top / "b/stable").c_str(), (top / "b/stable2").c_str());
            ::rename((top / "b/stable2").c_str(), (top / "b/stable").c_str());
        }
    });
    std::vector<std::vector<std::string>> walks;
    while (walks.size() < 20 || moves.load() < 2 * kMoving) walks.push_back(walk_order(top));
    stop = true;
    mover.join();
    for (const auto& walk : walks) {
        std::set<std::string> names;
        for (const auto& path : walk) {
            const std::string name = path.substr(path.rfind('/') + 1);
            EXPECT_TRUE(names.insert(name).second) << "twice: " << name;
        }
    }
}

}  // namespace
}  // namespace morvellan_server::system::fs
