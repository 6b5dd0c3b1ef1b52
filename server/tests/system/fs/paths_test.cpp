#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/result_assert.h"
#include "support/test_dir.h"
#include "system/fs/attachment.h"
#include "system/fs/expand_home.h"
#include "system/fs/path_error.h"
#include "system/helpers.h"

namespace morvellan_server::system::fs {
namespace {

namespace stdfs = std::filesystem;
using morvellan_test::test_dir;
using morvellan_test::write_file;
using types::AttachmentKind;

TEST(ExpandHome, Table) {
    ::setenv("HOME", "/home/ana", 1);
    const struct {
        std::string text;
        std::string want;
    } cases[] = {
        {"  src/../lib/./a.rs \t", "/proj/lib/a.rs"},
        {"\xe2\x80\x83src/a.rs\xc2\xa0\n", "/proj/src/a.rs"},  // em space and no-break space
        {"~/notes.md", "/home/ana/notes.md"},
        {"~/", "/home/ana"},
        {"~", "/proj/~"},
        {"~ana/x", "/proj/~ana/x"},
        {"~\\x", "/proj/~\\x"},
        {"../../../x", "/x"},
        {"/y", "/y"},
        {"/a//b/./c/../d/", "/a/b/d"},
        {"", "/proj"},
        {"..", "/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(expand_home("/proj", c.text), stdfs::path(c.want)) << c.text;
    }
}

TEST(ExpandHome, AnEmptyHomeMakesTheRestRelativeToTheBase) {
    ::setenv("HOME", "", 1);
    EXPECT_EQ(expand_home("/proj", "~/notes.md"), stdfs::path("/proj/notes.md"));
    ::unsetenv("HOME");
    EXPECT_EQ(expand_home("/proj", "~/notes.md"), stdfs::path("/proj/notes.md"));
}

TEST(ImageMimeType, Table) {
    const struct {
        std::string name;
        std::optional<std::string_view> want;
    } cases[] = {
        {"Shot.JPEG", "image/jpeg"}, {"a.jpg", "image/jpeg"},  {"a.png", "image/png"},
        {"a.GIF", "image/gif"},      {"a.webp", "image/webp"}, {"archive.tar.gz", std::nullopt},
        {"name.", std::nullopt},     {"name", std::nullopt},   {"dir.png/file", std::nullopt},
        {".png", "image/png"},       {"a.pNg", "image/png"},   {"a.bmp", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(image_mime_type(c.name), c.want) << c.name;
    }
}

TEST(AttachmentForPath, KindNameAndPathAsGiven) {
    const stdfs::path dir = test_dir();
    stdfs::create_directories(dir / "shots.png");
    write_file(dir / "pic.PNG", "x");
    write_file(dir / "notes.txt", "x");
    stdfs::create_symlink(dir / "shots.png", dir / "link");

    const struct {
        std::string path;
        AttachmentKind kind;
        std::string name;
    } cases[] = {
        {(dir / "shots.png").string(), AttachmentKind::Folder, "shots.png"},
        {(dir / "pic.PNG").string(), AttachmentKind::Image, "pic.PNG"},
        {(dir / "notes.txt").string(), AttachmentKind::File, "notes.txt"},
        {(dir / "link").string(), AttachmentKind::Folder, "link"},
        {(dir / "shots.png").string() + "/", AttachmentKind::Folder, "shots.png"},
        {(dir / "shots.png/.").string(), AttachmentKind::Folder, "shots.png"},
        {"/", AttachmentKind::Folder, "/"},
        {(dir / "shots.png/..").string(), AttachmentKind::Folder, (dir / "shots.png/..").string()},
    };
    for (const auto& c : cases) {
        auto got = attachment_for_path(c.path);
        MV_ASSERT_OK(got);
        EXPECT_EQ(got->kind, c.kind) << c.path;
        EXPECT_EQ(got->name, c.name) << c.path;
        EXPECT_EQ(got->path, c.path);
    }
}

TEST(AttachmentForPath, AMissingPathNamesThePathAndTheError) {
    const std::string path = (test_dir() / "gone.png").string();
    auto got = attachment_for_path(path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), path + ": No such file or directory (os error 2)");
}

TEST(PathError, Texts) {
    EXPECT_EQ(PathError{PathError::OutsideProject{}}.text(), "Path is outside the project");
    EXPECT_EQ(PathError{PathError::Git{"fatal: bad revision"}}.text(), "fatal: bad revision");
    EXPECT_EQ(PathError::io(2).text(), "No such file or directory (os error 2)");
    EXPECT_EQ(PathError{PathError::Other{"Not a file"}}.into_text(), "Not a file");
}

}  // namespace
}  // namespace morvellan_server::system::fs
