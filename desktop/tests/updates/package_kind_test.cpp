// Whether this copy can install an update: only an AppImage in a folder we may write, whose mount
// the running program lies under.
#include "updates/package_kind.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/test_dir.h"

namespace morvellan::updates {
namespace {

namespace fs = std::filesystem;

TEST(UpdateStatePackageKind, OnlyOurOwnAppImageCanInstall) {
    const fs::path root = morvellan_test::test_dir();
    const fs::path image = root / "apps" / "Morvellan-x86_64.AppImage";
    const fs::path mount = root / "mount" / ".mount_MorvXYZ";
    fs::create_directories(image.parent_path());
    fs::create_directories(mount / "usr" / "bin");
    std::ofstream(image) << "ELF";
    fs::create_directories(root / "a-folder.AppImage");
    fs::create_symlink(image, root / "apps" / "link.AppImage");
    fs::create_directories(root / "bin");
    fs::create_symlink(root / "apps" / "link.AppImage", root / "bin" / "chain.AppImage");
    fs::create_symlink(root / "a-folder.AppImage", root / "bin" / "to-folder.AppImage");
    fs::create_symlink(root / "apps" / "gone.AppImage", root / "bin" / "dangling.AppImage");
    const fs::path exe = mount / "usr" / "bin" / "morvellan";
    struct Case {
        std::string what;
        std::optional<fs::path> appimage;
        std::optional<fs::path> appdir;
        fs::path exe;
        bool can;
    };
    const Case cases[] = {
        {"ours", image, mount, exe, true},
        {"no APPIMAGE (a .deb or a source build)", std::nullopt, mount, exe, false},
        {"no APPDIR", image, std::nullopt, exe, false},
        {"a folder as APPIMAGE", root / "a-folder.AppImage", mount, exe, false},
        {"a missing file", root / "apps" / "gone.AppImage", mount, exe, false},
        {"a link as APPIMAGE, judged by its target", root / "apps" / "link.AppImage", mount, exe, true},
        {"a link to a link to it", root / "bin" / "chain.AppImage", mount, exe, true},
        {"a link to a folder", root / "bin" / "to-folder.AppImage", mount, exe, false},
        {"a link to nothing", root / "bin" / "dangling.AppImage", mount, exe, false},
        {"a link, inherited from another AppImage", root / "apps" / "link.AppImage", mount,
         root / "usr" / "bin" / "morvellan", false},
        {"inherited from another AppImage", image, mount, root / "usr" / "bin" / "morvellan", false},
        {"a sibling whose name only starts alike", image, mount, mount.string() + "-other/usr/bin/morvellan", false},
        {"relative paths", fs::path("apps/Morvellan-x86_64.AppImage"), mount, exe, false},
    };
    for (const Case& c : cases) EXPECT_EQ(appimage_can_install(c.appimage, c.appdir, c.exe), c.can) << c.what;
    // Running from the AppImage does not depend on whether it can be replaced.
    EXPECT_TRUE(runs_from_appimage(root / "a-folder.AppImage", mount, exe));
    EXPECT_FALSE(runs_from_appimage(image, mount, root / "usr" / "bin" / "morvellan"));
    EXPECT_FALSE(runs_from_appimage(std::nullopt, mount, exe));
}

TEST(UpdateStatePackageKind, TheTestProgramIsNoAppImage) { EXPECT_FALSE(running_appimage()); }

}  // namespace
}  // namespace morvellan::updates
