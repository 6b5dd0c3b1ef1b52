#include "logging/files/launch_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include "support/result_assert.h"
#include "support/test_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace morvellan_server::logging::files;

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

std::vector<std::string> names(const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.filename().string());
    return out;
}

std::time_t local_time(int year, int mon, int day, int h, int m, int s) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = day;
    t.tm_hour = h;
    t.tm_min = m;
    t.tm_sec = s;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

TEST(LaunchFolder, Names) {
    EXPECT_TRUE(is_launch_folder_name("20250102T030405"));
    for (const char* bad : {"20250102t030405", "2025010T030405", "20250102T0304051", "2025010aT030405",
                            "20250102X030405", "", "20250102T03040\xd9"}) {
        EXPECT_FALSE(is_launch_folder_name(bad)) << bad;
    }
}

TEST(LaunchFolder, NamedByLocalTimeAndSharedWithinASecond) {
    const fs::path logs = morvellan_test::test_dir() / "logs";
    const std::time_t t = local_time(2025, 1, 2, 3, 4, 5);
    const fs::path a = make_launch_folder(logs, t);
    std::ofstream(a / "agents.log") << "first launch\n";
    const fs::path b = make_launch_folder(logs, t);
    EXPECT_EQ(a, logs / "20250102T030405");
    EXPECT_EQ(a, b);
    EXPECT_TRUE(fs::exists(b / "agents.log"));
    struct stat st {};
    ASSERT_EQ(::stat(a.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(LaunchFolder, KeepsTheNewestTen) {
    const fs::path logs = morvellan_test::test_dir() / "logs";
    fs::create_directories(logs);
    for (int i = 0; i < 11; ++i)
        fs::create_directory(logs / ("2024010" + std::to_string(i % 10) + "T00000" + std::to_string(i / 10)));
    // Not launch folders: never pruned.
    fs::create_directory(logs / "20240101T00000");
    fs::create_directory(logs / "20240101t000000");
    fs::create_directory_symlink(logs / "20240101T000000", logs / "20230101T000000");
    const fs::path made = make_launch_folder(logs, local_time(2025, 6, 1, 12, 0, 0));
    const auto kept = list_launch_folders(logs);
    ASSERT_EQ(kept.size(), 10u);
    EXPECT_EQ(kept.back(), made);
    // The two oldest of the eleven went.
    EXPECT_EQ(kept.front().filename(), "20240101T000000");
    EXPECT_FALSE(fs::exists(logs / "20240100T000000"));
    EXPECT_FALSE(fs::exists(logs / "20240100T000001"));
    EXPECT_TRUE(fs::exists(logs / "20240101T00000"));
    EXPECT_TRUE(fs::exists(logs / "20240101t000000"));
    EXPECT_TRUE(fs::is_symlink(logs / "20230101T000000"));
}

TEST(LaunchFolder, RemovesTopLevelLogsOfOlderVersions) {
    const fs::path logs = morvellan_test::test_dir() / "logs";
    fs::create_directories(logs);
    touch(logs / "agents.log");
    touch(logs / "agents.log.1");
    touch(logs / "imports.log.3");
    touch(logs / "app.log");
    touch(logs / "my-agents.log");
    fs::create_directory(logs / "agents.log.d");
    make_launch_folder(logs, local_time(2025, 6, 1, 12, 0, 0));
    EXPECT_FALSE(fs::exists(logs / "agents.log"));
    EXPECT_FALSE(fs::exists(logs / "agents.log.1"));
    EXPECT_FALSE(fs::exists(logs / "imports.log.3"));
    EXPECT_FALSE(fs::exists(logs / "app.log"));
    EXPECT_TRUE(fs::exists(logs / "my-agents.log"));
    EXPECT_TRUE(fs::is_directory(logs / "agents.log.d"));
}

TEST(LaunchFolder, ListingSkipsFilesAndUnreadableFolders) {
    const fs::path logs = morvellan_test::test_dir() / "logs";
    fs::create_directories(logs / "20250102T030405");
    fs::create_directories(logs / "20250101T030405");
    touch(logs / "20250103T030405");
    EXPECT_EQ(names(list_launch_folders(logs)), (std::vector<std::string>{"20250101T030405", "20250102T030405"}));
    EXPECT_TRUE(list_launch_folders(logs / "missing").empty());
}

TEST(LaunchFolder, SessionIsFixedByTheFirstCall) {
    EXPECT_FALSE(session_folder());
    const fs::path first = open_session(morvellan_test::test_dir() / "one");
    const fs::path second = open_session(morvellan_test::test_dir() / "two");
    EXPECT_EQ(first, second);
    EXPECT_EQ(first.parent_path(), morvellan_test::test_dir() / "one");
    EXPECT_TRUE(fs::is_directory(first));
    EXPECT_EQ(session_folder(), first);
    EXPECT_FALSE(fs::exists(morvellan_test::test_dir() / "two"));
}

TEST(LaunchFolder, DefaultIsUnderTheDataHome) {
    auto logs = default_logs_folder();
    MV_ASSERT_OK(logs);
    EXPECT_EQ(*logs, fs::path(std::getenv("XDG_DATA_HOME")) / "morvellan" / "logs");
    unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(*default_logs_folder(), fs::path(std::getenv("HOME")) / ".local/share/morvellan/logs");
}

}  // namespace
