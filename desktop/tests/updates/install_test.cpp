// Installing a verified update at exit on real files: the AppImage swapped in place, the new one
// started (detached, with no arguments) after a restart request, and what refuses or fails.
#include "updates/install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/log_capture.h"
#include "support/read_file.h"
#include "support/result_assert.h"
#include "support/test_dir.h"
#include "system/helpers.h"
#include "updates/harness.h"
#include "updates/standin_appimage.h"
#include "updates/state.h"

namespace morvellan::updates::install {
namespace {

namespace fs = std::filesystem;
namespace ms = morvellan_server;
using morvellan_test::read_file;
using morvellan_test::write_file;

std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return state::hex_digest(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class UpdateInstall : public ::testing::Test {
public:
    void SetUp() override {
        fs::create_directories(apps_);
        write_file(appimage_, old_bytes_);
        ::chmod(appimage_.c_str(), 0755);
        fs::create_directories(download_.parent_path());
        write_file(download_, new_bytes_);
        ::chmod(download_.c_str(), 0600);
        updates_.pending_installer = PendingInstaller{download_, sha256_hex(new_bytes_)};
        host_.appimage = appimage_;
        host_.can_install = true;
        host_.start = [this](const fs::path& program, const std::vector<std::string>& args) {
            ++starts_;
            return start_detached(program, args);
        };
        host_.end = [this] { ++ends_; };
    }
    void expect_old_intact() {
        EXPECT_EQ(read_file(appimage_), old_bytes_);
        EXPECT_EQ(names_in(apps_), std::vector<std::string>{"Morvellan-x86_64.AppImage"});
        EXPECT_EQ(ends_, 0);
        EXPECT_EQ(starts_, 0);
    }

    const fs::path root_ = morvellan_test::test_dir();
    const fs::path marker_ = root_ / "started";
    const fs::path apps_ = root_ / "Applications";
    const fs::path appimage_ = apps_ / "Morvellan-x86_64.AppImage";
    const fs::path download_ = root_ / "cache" / "updates" / "check-a1b2c3" / "morvellan-26.12.0-Morvellan.AppImage";
    const std::string old_bytes_ = standin_appimage(marker_, "old");
    const std::string new_bytes_ = standin_appimage(marker_, "new", 100'000);
    Updates updates_;
    Host host_;
    int starts_ = 0;
    int ends_ = 0;
    morvellan_test::StandInInit init_;
};

TEST_F(UpdateInstall, AReadyUpdateWithoutARestartIsSwappedInAndTheProcessEnds) {
    morvellan_test::LogCapture log;
    install_pending(updates_, host_);
    EXPECT_EQ(read_file(appimage_), new_bytes_);
    struct stat info {};
    ASSERT_EQ(::stat(appimage_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u) << "the old file's mode, not the download's 0600";
    EXPECT_EQ(names_in(apps_), std::vector<std::string>{"Morvellan-x86_64.AppImage"});
    EXPECT_FALSE(fs::exists(download_.parent_path())) << "the download's folder goes";
    EXPECT_EQ(starts_, 0);
    EXPECT_EQ(ends_, 1);
    EXPECT_FALSE(updates_.pending_installer);
    EXPECT_EQ(log.text(), "");
}

TEST_F(UpdateInstall, AfterARestartRequestTheNewAppImageStartsOnceDetachedWithNoArguments) {
    // The new one waits for the test to look at its descriptors.
    const fs::path go = root_ / "go";
    const std::string held =
        standin_appimage(marker_, "new", 0, "while [ ! -e '" + go.string() + "' ]; do sleep 0.01; done");
    write_file(download_, held);
    updates_.pending_installer->sha256 = sha256_hex(held);
    updates_.restart = true;
    // A descriptor of ours that is not close-on-exec must not reach it.
    int leak[2];
    ASSERT_EQ(::pipe(leak), 0);
    install_pending(updates_, host_);
    const std::string leaked = fs::read_symlink("/proc/self/fd/" + std::to_string(leak[0])).string();
    EXPECT_EQ(ends_, 1);
    const std::vector<Start> starts = wait_starts(marker_, 1, "pid");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].tag, "new");
    EXPECT_EQ(starts[0].args, 0);
    EXPECT_EQ(starts[0].session, starts[0].pid) << "a session of its own";
    const fs::path fds = "/proc/" + std::to_string(starts[0].pid) + "/fd";
    for (const auto& entry : fs::directory_iterator(fds)) {
        std::error_code gone;
        const std::string target = fs::read_symlink(entry.path(), gone).string();
        const std::string fd = entry.path().filename().string();
        // Its 1 is the marker while it records (its own redirection).
        if (fd == "0" || fd == "2") {
            EXPECT_EQ(target, "/dev/null") << fd;
        }
        EXPECT_NE(target, leaked) << fd;
    }
    ::close(leak[0]);
    ::close(leak[1]);
    write_file(go, "");
    EXPECT_EQ(wait_starts(marker_, 1).size(), 1u);
    EXPECT_TRUE(morvellan_test::wait_gone(starts[0].pid, std::chrono::seconds(20)));
}

TEST_F(UpdateInstall, ALinkStaysALinkAndItsTargetIsReplaced) {
    const fs::path link = root_ / "bin" / "morvellan";
    fs::create_directories(link.parent_path());
    fs::create_symlink(appimage_, link);
    host_.appimage = link;
    updates_.restart = true;
    install_pending(updates_, host_);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), appimage_);
    EXPECT_EQ(read_file(appimage_), new_bytes_);
    EXPECT_EQ(names_in(link.parent_path()), std::vector<std::string>{"morvellan"});
    const std::vector<Start> starts = wait_starts(marker_, 1);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].tag, "new");
}

TEST_F(UpdateInstall, WhatRefusesLeavesTheOldFileAndTheExitGoesOn) {
    const std::string download = download_.string();
    struct Case {
        std::string what;
        std::function<void(UpdateInstall&)> arrange;
        std::string warning;  // after "installing the update failed: "; empty: no line at all
    };
    const Case cases[] = {
        {"the download removed before the exit", [](UpdateInstall& t) { fs::remove(t.download_); },
         download + ": No such file or directory (os error 2)"},
        {"one byte changed after it was verified",
         [](UpdateInstall& t) {
             std::string bytes = t.new_bytes_;
             bytes[bytes.size() / 2] ^= 1;
             write_file(t.download_, bytes);
         },
         "the download changed after it was verified"},
        {"a FIFO in the download's place",
         [](UpdateInstall& t) {
             fs::remove(t.download_);
             ::mkfifo(t.download_.c_str(), 0600);
         },
         download + " is not a file"},
        {"a link in the download's place",
         [](UpdateInstall& t) {
             fs::remove(t.download_);
             fs::create_symlink(t.appimage_, t.download_);
         },
         download + ": Too many levels of symbolic links (os error 40)"},
        {"an inherited APPIMAGE (the package kind says no)", [](UpdateInstall& t) { t.host_.can_install = false; },
         "this copy does not run from the AppImage that the update would replace"},
        {"no APPIMAGE", [](UpdateInstall& t) { t.host_.appimage.reset(); },
         "this copy does not run from the AppImage that the update would replace"},
        {"nothing pending", [](UpdateInstall& t) { t.updates_.pending_installer.reset(); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        fs::remove_all(root_ / "cache");
        fs::remove_all(apps_);
        SetUp();
        updates_.restart = true;
        starts_ = ends_ = 0;
        c.arrange(*this);
        morvellan_test::LogCapture log;
        install_pending(updates_, host_);
        expect_old_intact();
        EXPECT_FALSE(updates_.pending_installer) << "tried once in a launch";
        EXPECT_EQ(log.text(),
                  c.warning.empty()
                      ? ""
                      : "[warning] morvellan_lib::updates::install: installing the update failed: " + c.warning + "\n");
    }
}

TEST_F(UpdateInstall, ASiblingThatAKilledInstallLeftIsSweptAndNothingElse) {
    write_file(apps_ / "Morvellan-x86_64.AppImage.update.Ab12Cd.tmp", "half a copy");
    write_file(apps_ / "notes.txt", "mine");
    install_pending(updates_, host_);
    EXPECT_EQ(read_file(appimage_), new_bytes_);
    EXPECT_EQ(names_in(apps_), (std::vector<std::string>{"Morvellan-x86_64.AppImage", "notes.txt"}));
}

TEST_F(UpdateInstall, TheShellsRestartStartsTheAppImageOrElseThisProgramWithItsArguments) {
    std::vector<std::pair<fs::path, std::vector<std::string>>> started;
    host_.start = [&](const fs::path& program, const std::vector<std::string>& args) {
        started.emplace_back(program, args);
        return start_detached(program, args);
    };
    restart_after_exit(updates_, host_);
    EXPECT_TRUE(started.empty()) << "no restart was asked for";

    updates_.restart = true;
    restart_after_exit(updates_, host_);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].first, appimage_);
    EXPECT_TRUE(started[0].second.empty());
    const std::vector<Start> starts = wait_starts(marker_, 1);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].tag, "old");
    EXPECT_EQ(starts[0].args, 0);

    // Not an AppImage that can install: this program again, with the arguments it was given.
    host_.can_install = false;
    host_.start = [&](const fs::path& program, const std::vector<std::string>& args) {
        started.emplace_back(program, args);
        return ms::Status{};
    };
    restart_after_exit(updates_, host_);
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[1].first, "/proc/self/exe");
    std::string own = read_file("/proc/self/cmdline");
    own.erase(0, own.find('\0') + 1);
    std::string given;
    for (const std::string& arg : started[1].second) given += arg + '\0';
    EXPECT_EQ(given, own);

    morvellan_test::LogCapture log;
    host_.start = [](const fs::path&, const std::vector<std::string>&) -> ms::Status {
        return ms::fail("No such file or directory (os error 2)");
    };
    restart_after_exit(updates_, host_);
    EXPECT_EQ(log.text(),
              "[warning] morvellan_lib::updates::install: could not start Morvellan again: No such file or directory "
              "(os error 2)\n");
}

// An AppImage whose folder turned read-only after the download: the install fails, and the
// restart starts the AppImage again, not the program inside its mount, which goes with this process.
TEST_F(UpdateInstall, AFailedInstallRestartsTheAppImageItRunsFrom) {
    std::vector<fs::path> started;
    host_.start = [&](const fs::path& program, const std::vector<std::string>&) {
        started.push_back(program);
        return ms::Status{};
    };
    host_.can_install = false;
    host_.in_appimage = true;
    updates_.restart = true;
    morvellan_test::LogCapture log;
    install_pending(updates_, host_);
    EXPECT_EQ(ends_, 0);
    EXPECT_NE(log.text().find("installing the update failed: "), std::string::npos) << log.text();
    restart_after_exit(updates_, host_);
    EXPECT_EQ(started, std::vector<fs::path>{appimage_});
}

}  // namespace
}  // namespace morvellan::updates::install
