#include "system/fs/real_path.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

// A write through the path with O_CREAT is the oracle: where it lands is the answer, and where the
// answer is none the system refuses it too.
TEST(RealTarget, FollowsDanglingLinksWhereTheSystemWould) {
    const stdfs::path top = stdfs::canonical(test_dir()) / "target";
    const stdfs::path proj = top / "proj";
    const stdfs::path ssh = top / "home" / ".ssh";
    stdfs::create_directories(proj);
    stdfs::create_directories(ssh);
    write_file(proj / "a.txt", "a");
    stdfs::create_symlink("../home/.ssh/new", proj / "dangle");
    stdfs::create_symlink("dangle", proj / "chain");
    stdfs::create_symlink(ssh / "absolute", proj / "absolute");
    stdfs::create_directory_symlink(ssh, top / "keys");
    stdfs::create_symlink("../keys/via", proj / "via");
    stdfs::create_symlink("loop-b", proj / "loop-a");
    stdfs::create_symlink("loop-a", proj / "loop-b");
    stdfs::create_symlink(top / "nowhere", top / "dead");
    stdfs::create_symlink("../dead/x", proj / "dead-folder");
    stdfs::create_symlink("\xff\xfe.txt", proj / "odd");
    // Chains of exactly as many links as the system follows, and of one more.
    for (const auto& [name, links] : {std::pair{"c", 40}, std::pair{"d", 41}}) {
        for (int i = 0; i < links; ++i) {
            const std::string to =
                i + 1 < links ? std::string(name) + std::to_string(i + 1) : std::string("far-") + name;
            stdfs::create_symlink(to, proj / (std::string(name) + std::to_string(i)));
        }
    }
    struct Row {
        std::string name;
        std::optional<stdfs::path> lands;
    };
    const std::vector<Row> rows = {
        {"a.txt", proj / "a.txt"},      {"missing.txt", proj / "missing.txt"},
        {"dangle", ssh / "new"},        {"chain", ssh / "new"},
        {"absolute", ssh / "absolute"}, {"via", ssh / "via"},
        {"odd", proj / "\xff\xfe.txt"}, {"c0", proj / "far-c"},
        {"d0", std::nullopt},           {"loop-a", std::nullopt},
        {"dead-folder", std::nullopt},  {"dangle/x", std::nullopt},
    };
    std::vector<std::optional<std::string>> answers;
    for (const Row& row : rows) answers.push_back(real_target((proj / row.name).native()));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        EXPECT_EQ(answers[i], row.lands ? std::optional(row.lands->native()) : std::nullopt);
        const int fd = ::open((proj / row.name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_EQ(fd >= 0, row.lands.has_value());
        if (fd < 0) continue;
        ::close(fd);
        EXPECT_EQ(existing_real_path((proj / row.name).native()), answers[i]);
    }
    EXPECT_EQ(real_target("relative/a.txt"), std::nullopt);
}

}  // namespace
}  // namespace morvellan_server::system::fs
