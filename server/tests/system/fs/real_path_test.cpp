#include "system/fs/real_path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/test_dir.h"
#include "system/helpers.h"

namespace morvellan_server::system::fs {
namespace {

namespace stdfs = std::filesystem;
using morvellan_test::test_dir;
using morvellan_test::write_file;

// The walk below a known root must answer exactly as the walk from "/" on every odd shape of path.
TEST(RealPathBelow, AnswersAsTheWholeWalk) {
    const stdfs::path top = test_dir() / "real";
    const stdfs::path proj = top / "proj";
    stdfs::create_directories(proj / "sub");
    stdfs::create_directories(top / "outside");
    write_file(proj / "a.txt", "a");
    write_file(proj / "sub/b.txt", "b");
    write_file(proj / "\xff\xfe.txt", "not UTF-8");
    stdfs::create_directory_symlink(top / "outside", proj / "out");
    stdfs::create_symlink(proj / "gone", proj / "dangling");
    stdfs::create_symlink("sub", proj / "relative");
    stdfs::create_directory_symlink(proj, top / "proj-link");
    std::string deep = "d";
    while (deep.size() < 5000) deep += "/d";

    const std::string real_root = *existing_real_path(proj.native());
    const char* const names[] = {
        "a.txt",
        "sub/b.txt",
        "sub",
        "missing",
        "missing/deeper/x",
        "a.txt/x",
        "out",
        "out/x",
        "dangling",
        "dangling/x",
        "relative/b.txt",
        "./a.txt",
        "sub/../a.txt",
        "sub/../../outside/x",
        "missing/../../outside",
        "sub/",
        "sub//b.txt",
        "\xff\xfe.txt",
        "\xff\xfe.txt/x",
    };
    for (const stdfs::path& root : {proj, top / "proj-link", proj / ""}) {
        SCOPED_TRACE(root.native());
        for (const std::string name : names) {
            SCOPED_TRACE(name);
            const std::string path = root.native() + (root.native().ends_with('/') ? "" : "/") + name;
            EXPECT_EQ(resolve_real_path_below(root.native(), real_root, path), resolve_real_path(path));
        }
        const std::string long_path = root.native() + "/" + deep;
        EXPECT_EQ(resolve_real_path_below(root.native(), real_root, long_path), resolve_real_path(long_path));
    }
    // Not under the root, a root's namesake sibling, the root itself: the whole walk.
    for (const std::string& path : {(top / "outside/x").native(), proj.native() + "2/a.txt", proj.native()}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(resolve_real_path_below(proj.native(), real_root, path), resolve_real_path(path));
    }
    EXPECT_EQ(resolve_real_path_below("/", "/", (proj / "a.txt").native()),
              resolve_real_path((proj / "a.txt").native()));
}

}  // namespace
}  // namespace morvellan_server::system::fs
