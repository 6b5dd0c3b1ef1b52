#include "system/fs/read_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_dir.h"
#include "system/helpers.h"

namespace morvellan_server::system::fs {
namespace {

namespace stdfs = std::filesystem;

class ReadRegularFile : public ::testing::Test {
protected:
    stdfs::path dir = morvellan_test::test_dir();
    stdfs::path fifo() {
        const stdfs::path path = dir / "fifo";
        if (!stdfs::exists(path)) {
            EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        }
        return path;
    }
};

TEST_F(ReadRegularFile, ReadsRegularFilesUpToTheBoundOnly) {
    morvellan_test::write_file(dir / "ten", "0123456789");
    morvellan_test::write_file(dir / "empty", "");
    morvellan_test::write_file(dir / "binary", std::string("\xff\0\xfe", 3));
    EXPECT_EQ(read_regular_file(dir / "ten", 10, Links::Follow), "0123456789");
    EXPECT_EQ(read_regular_file(dir / "ten", 9, Links::Refuse), std::nullopt);
    EXPECT_EQ(read_regular_file(dir / "empty", 0, Links::Refuse), "");
    // The bytes as they are: the caller checks the encoding.
    EXPECT_EQ(read_regular_file(dir / "binary", 3, Links::Refuse), std::string("\xff\0\xfe", 3));
    EXPECT_EQ(read_regular_file(dir / "missing", 10, Links::Follow), std::nullopt);
    // A file the kernel reports as empty but which has content is still bounded.
    EXPECT_EQ(read_regular_file("/proc/self/status", 16, Links::Follow), std::nullopt);
    auto status = read_regular_file("/proc/self/status", 1 << 20, Links::Follow);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->starts_with("Name:")) << *status;
}

TEST_F(ReadRegularFile, OtherKindsOfFileGiveNoneWithoutWaiting) {
    stdfs::create_directories(dir / "folder");
    // A FIFO with no writer would block a plain open forever; a device would never end.
    for (const stdfs::path& path : {fifo(), stdfs::path("/dev/zero"), stdfs::path("/dev/null"), dir / "folder"}) {
        for (Links links : {Links::Follow, Links::Refuse}) {
            EXPECT_EQ(read_regular_file(path, 1 << 20, links), std::nullopt) << path;
            EXPECT_FALSE(open_regular_file(path, links)) << path;
        }
    }
}

TEST_F(ReadRegularFile, LinksAreFollowedOrRefused) {
    morvellan_test::write_file(dir / "target", "linked");
    stdfs::create_symlink(dir / "target", dir / "to-file");
    stdfs::create_symlink(fifo(), dir / "to-fifo");
    stdfs::create_symlink(dir / "nowhere", dir / "dangling");
    EXPECT_EQ(read_regular_file(dir / "to-file", 100, Links::Follow), "linked");
    EXPECT_EQ(read_regular_file(dir / "to-file", 100, Links::Refuse), std::nullopt);
    for (Links links : {Links::Follow, Links::Refuse}) {
        EXPECT_EQ(read_regular_file(dir / "to-fifo", 100, links), std::nullopt);
        EXPECT_EQ(read_regular_file(dir / "dangling", 100, links), std::nullopt);
    }
}

TEST_F(ReadRegularFile, TheDescriptorIsBlockingAndClosedWithTheFile) {
    morvellan_test::write_file(dir / "file", "abc");
    int fd = -1;
    {
        auto file = open_regular_file(dir / "file", Links::Refuse);
        ASSERT_TRUE(file);
        fd = file->descriptor();
        EXPECT_EQ(file->size(), 3u);
        const int flags = ::fcntl(fd, F_GETFL);
        EXPECT_EQ(flags & O_NONBLOCK, 0);
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        RegularFile moved = std::move(*file);
        EXPECT_EQ(moved.descriptor(), fd);
        EXPECT_EQ(file->descriptor(), -1);
    }
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

// Lines that straddle the pieces the file is read in, a character cut by a piece's end, and the
// bound on one line; one stray byte anywhere fails the whole read.
TEST_F(ReadRegularFile, LinesComeWholeAcrossPiecesAndTheBoundDropsOnlyTheLongLine) {
    struct Case {
        std::string text;
        std::vector<std::string> lines;  // "<none>" for a line past the bound
        std::string error;
        std::size_t bound = std::size_t{4} << 20;
    };
    const std::size_t piece = std::size_t{1} << 20;
    const std::string euro = "\xe2\x82\xac";
    const std::string straddle = std::string(piece - 1, 'a') + euro + "\r\nb";
    const std::vector<Case> cases = {
        {"", {}, ""},
        {"one\r\ntwo\n\nlast", {"one", "two", "", "last"}, ""},
        {straddle, {std::string(piece - 1, 'a') + euro, "b"}, ""},
        {"x\n" + std::string(100, 'y') + "\nz\n" + std::string(99, 'w'),
         {"x", "<none>", "z", std::string(99, 'w')},
         "",
         99},
        {std::string(piece + 5, 'y') + "\nz", {"<none>", "z"}, "", 99},
        {"ok\n" + std::string(piece + 5, 'y') + "\xff\nz\n", {"ok"}, std::string(kNotUtf8)},
        {"ok\n\xe2\x82", {"ok"}, std::string(kNotUtf8)},
    };
    for (const Case& c : cases) {
        const stdfs::path path = dir / "lines";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
        auto file = open_regular_file(path, Links::Refuse);
        ASSERT_TRUE(file);
        std::vector<std::string> lines;
        const Status read = read_utf8_lines(*file, c.bound, [&](std::optional<std::string_view> line) {
            lines.push_back(line ? std::string(*line) : "<none>");
        });
        EXPECT_EQ(read ? std::string() : read.error(), c.error) << c.text.size();
        EXPECT_EQ(lines, c.lines) << c.text.size();
    }
}

}  // namespace
}  // namespace morvellan_server::system::fs
