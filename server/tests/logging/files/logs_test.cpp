#include "logging/files/logs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "json/value.h"
#include "support/fifo_guard.h"
#include "support/result_assert.h"
#include "support/test_dir.h"

namespace morvellan_server::logging::files {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& data) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

void append(const fs::path& path, const std::string& data) {
    std::ofstream(path, std::ios::binary | std::ios::app) << data;
}

TEST(LogFiles, ChannelNames) {
    const struct {
        const char* name;
        bool channel;
    } cases[] = {
        {"agents.log", true},
        {"agent-claude.log", true},
        {"main.log", true},
        {"agents.1.log", false},
        {"agents.0005.log", false},
        {"agents.+3.log", false},
        {"7.log", false},
        {"+3.log", false},
        {"agents.-1.log", true},
        {"agents.+.log", true},
        {"agents.1a.log", true},
        {"agents.4294967296.log", true},
        {"agents.4294967295.log", false},
        {"chat-1a2b.log", false},
        {"system.json", false},
        {"agents.log.log", true},
        {"agents.1.log.log", false},
        {".log", true},
        {"agents..log", true},
        {"agents.log.txt", false},
        {"sub/name.log", true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_channel_log_name(c.name), c.channel) << c.name;
}

TEST(LogFiles, ListsFilesSortedAndChannels) {
    const fs::path launch = morvellan_test::test_dir() / "logs" / "20250102T030405";
    for (const char* name : {"main.log", "agents.log", "agents.1.log", "chat-1a2b.log", "system.json", "7.log",
                             "window.log", "b/inner.log", "a.log"}) {
        write(launch / name, "x\n");
    }
    // Links contribute nothing, whether to a file or to a folder.
    fs::create_symlink(launch / "main.log", launch / "linked.log");
    fs::create_directory_symlink(launch / "b", launch / "c");

    std::vector<std::string> listed;
    for (const auto& p : list_files_sorted(launch)) listed.push_back(p.lexically_relative(launch));
    EXPECT_EQ(listed, (std::vector<std::string>{"7.log", "a.log", "agents.1.log", "agents.log", "b/inner.log",
                                                "chat-1a2b.log", "main.log", "system.json", "window.log"}));
    EXPECT_EQ(log_channels(launch),
              (std::vector<std::string>{"a.log", "agents.log", "b/inner.log", "main.log", "window.log"}));
    EXPECT_TRUE(list_files_sorted(launch / "missing").empty());
}

TEST(LogFiles, ReadsTheLastWindowOfALargeFileThenOnlyNewLines) {
    const fs::path launch = morvellan_test::test_dir() / "logs" / "20250102T030405";
    std::string data;
    for (int i = 0; data.size() < 3 * 1024 * 1024; ++i) data += "line " + std::to_string(i) + "\n";
    write(launch / "agents.log", data);

    MV_ASSERT_OK_AND_ASSIGN(auto first, read_log(launch, "agents.log", 0));
    EXPECT_TRUE(first.reset);
    EXPECT_EQ(first.offset, data.size());
    const std::size_t window_start = data.size() - kReadWindow;
    const std::size_t after_break = data.find('\n', window_start) + 1;
    EXPECT_EQ(first.text, data.substr(after_break));

    append(launch / "agents.log", "new one\nhalf");
    MV_ASSERT_OK_AND_ASSIGN(auto next, read_log(launch, "agents.log", first.offset));
    EXPECT_FALSE(next.reset);
    EXPECT_EQ(next.text, "new one\n");
    EXPECT_EQ(next.offset, data.size() + 8);

    // The unfinished last line is read again next time, and at the end nothing new comes.
    MV_ASSERT_OK_AND_ASSIGN(auto again, read_log(launch, "agents.log", next.offset));
    EXPECT_EQ(again.text, "");
    EXPECT_EQ(again.offset, next.offset);
    EXPECT_FALSE(again.reset);
    append(launch / "agents.log", " done\n");
    MV_ASSERT_OK_AND_ASSIGN(auto done, read_log(launch, "agents.log", again.offset));
    EXPECT_EQ(done.text, "half done\n");
}

TEST(LogFiles, ReadsStartOverAfterARotationAndReplaceBadBytes) {
    const fs::path launch = morvellan_test::test_dir() / "logs" / "20250102T030405";
    write(launch / "main.log", std::string(5000, 'a') + "\n");
    MV_ASSERT_OK_AND_ASSIGN(auto before, read_log(launch, "main.log", 0));
    EXPECT_EQ(before.offset, 5001u);
    EXPECT_FALSE(before.reset);

    write(launch / "main.log", "fresh \xff line\nunfinished");
    MV_ASSERT_OK_AND_ASSIGN(auto after, read_log(launch, "main.log", before.offset));
    EXPECT_TRUE(after.reset);
    EXPECT_EQ(after.text, "fresh \xEF\xBF\xBD line\n");
    EXPECT_EQ(after.offset, 13u);
}

TEST(LogFiles, ReadErrors) {
    const fs::path launch = morvellan_test::test_dir() / "logs" / "20250102T030405";
    write(launch / "main.log", "x\n");
    write(morvellan_test::test_dir() / "logs" / "outside.log", "secret\n");
    for (const char* bad : {"../outside.log", "/etc/passwd", "./main.log", "sub/../main.log", "", "sub/./main.log"}) {
        auto r = read_log(launch, bad, 0);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error(), std::string("Not a log: ") + bad);
    }
    auto missing = read_log(launch, "gone.log", 0);
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().starts_with("Could not open gone.log: No such file or directory")) << missing.error();
}

// Neither a FIFO nor a link to one is opened to wait for a writer: the read refuses it at once.
TEST(LogFiles, AFifoChannelIsRefusedAtOnce) {
    const fs::path launch = morvellan_test::test_dir() / "logs" / "20250102T030405";
    fs::create_directories(launch);
    const fs::path fifo = launch / "pipe.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink(fifo, launch / "link.log");
    for (const std::string name : {"pipe.log", "link.log"}) {
        Result<LogChunk> r = fail("not read");
        EXPECT_TRUE(morvellan_test::returns_despite_fifo(fifo, [&] { r = read_log(launch, name, 0); })) << name;
        ASSERT_FALSE(r.ok()) << name;
        EXPECT_EQ(r.error(), "Could not open " + name + ": not a regular file");
    }
}

std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    std::array<char, 4096> buffer{};
    while (auto n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
    ::pclose(pipe);
    return out;
}

// A link in the launch folder, to a file or to a folder, leads nowhere outside it; a real file in a
// real sub-folder is still read.
TEST(LogFiles, AReadFollowsNoLinkOutOfTheLaunchFolder) {
    const fs::path launch = morvellan_test::test_dir() / "logs" / "20250102T030405";
    const fs::path outside = morvellan_test::test_dir() / "outside";
    write(outside / "secret.log", "secret\n");
    write(launch / "agents" / "claude.log", "kept\n");
    fs::create_symlink(outside / "secret.log", launch / "escape.log");
    fs::create_symlink(outside, launch / "sub");
    for (const std::string name : {"escape.log", "sub/secret.log"}) {
        const Result<LogChunk> r = read_log(launch, name, 0);
        ASSERT_FALSE(r.ok()) << name;
        EXPECT_EQ(r.error(), "Could not open " + name + ": not a regular file");
    }
    MV_ASSERT_OK_AND_ASSIGN(const LogChunk inner, read_log(launch, "agents/claude.log", 0));
    EXPECT_EQ(inner.text, "kept\n");
}

// An export to a FIFO with no reader, or to a device, answers at once and writes nothing there.
TEST(LogFiles, AnExportToAFifoOrADeviceIsRefusedAtOnce) {
    const fs::path logs = morvellan_test::test_dir() / "logs";
    write(logs / "20250101T000000/main.log", "x\n");
    const fs::path fifo = morvellan_test::test_dir() / "logs.zip";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Status r = fail("not written");
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread worker([&] {
        r = write_logs_archive(logs / "20250101T000000", fifo, json::Value::object());
        done.set_value();
    });
    const bool prompt = finished.wait_for(morvellan_test::kFifoHangGuard) == std::future_status::ready;
    // A blocked export is let go by a reader, so that the test fails rather than hangs.
    const int reader = prompt ? -1 : ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    while (finished.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        char sink[4096];
        while (::read(reader, sink, sizeof sink) > 0) {}
    }
    worker.join();
    if (reader >= 0) ::close(reader);
    EXPECT_TRUE(prompt);
    EXPECT_EQ(r.ok() ? "written" : r.error(), "Could not create " + fifo.string() + ": not a regular file");
    EXPECT_TRUE(fs::is_fifo(fifo));

    const Status device = write_logs_archive(logs / "20250101T000000", "/dev/null", json::Value::object());
    EXPECT_EQ(device.ok() ? "written" : device.error(), "Could not create /dev/null: not a regular file");
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

// An export writes to a temporary of its own and renames it into place: beside the archive it
// leaves nothing, and it removes only what an earlier export of its own left, not a user's file
// nor the temporary of an export still running.
TEST(LogFiles, AnExportRemovesOnlyTheLeftoversOfItsOwn) {
    const fs::path logs = morvellan_test::test_dir() / "logs";
    write(logs / "20250101T000000/main.log", "x\n");
    const fs::path out = morvellan_test::test_dir() / "out";
    const fs::path dest = out / "logs.zip";
    write(out / ".logs.zip.morvellan-export-0123456789ab", "left by a killed export");
    write(out / ".logs.zip.morvellan-export-c0ffee00c0ff", "an export still writing");
    const std::vector<std::string> users = {".logs.zip.morvellan-export-mine",
                                            ".logs.zip.morvellan-export-0123456789AB", "logs.zip.a1B2c3",
                                            ".other.zip.morvellan-export-0123456789ab"};
    for (const std::string& name : users) write(out / name, "the user's");
    const int running = ::open((out / ".logs.zip.morvellan-export-c0ffee00c0ff").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(running, 0);
    ASSERT_EQ(::flock(running, LOCK_EX), 0);

    MV_ASSERT_OK(write_logs_archive(logs / "20250101T000000", dest, json::Value::object()));
    ::close(running);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(out)) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected = users;
    expected.push_back(".logs.zip.morvellan-export-c0ffee00c0ff");
    expected.push_back("logs.zip");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
    EXPECT_EQ(run("unzip -Z1 '" + dest.string() + "'"), "system.json\n20250101T000000/main.log\n");
}

TEST(LogFiles, ExportHoldsSystemJsonThenEveryLaunchFolderOldestFirst) {
    const fs::path logs = morvellan_test::test_dir() / "logs";
    for (const char* name : {"20250103T000000/main.log", "20250101T000000/agents.log", "20250101T000000/chat-1a2b.log",
                             "20250102T000000/system.json", "20250102T000000/agents.1.log",
                             "20250102T000000/agents.log", "20250103T000000/sub/inner.log"}) {
        write(logs / name, std::string("from ") + name + "\n");
    }
    write(logs / "stray.log", "not in a launch folder\n");
    const fs::path dest = morvellan_test::test_dir() / "out" / "logs.zip";
    fs::create_directories(dest.parent_path());
    write(dest, std::string(100000, 'z'));  // an older file is replaced

    json::Value host = {{"os", "linux"}, {"apiKey", "sk-ant-abcdefghijklmnopqrstuvwxyz0123456789"}};
    MV_ASSERT_OK(write_logs_archive(logs / "20250103T000000", dest, host));

    const std::string listing = run("unzip -Z1 '" + dest.string() + "'");
    EXPECT_EQ(listing,
              "system.json\n20250101T000000/agents.log\n20250101T000000/chat-1a2b.log\n"
              "20250102T000000/agents.1.log\n20250102T000000/agents.log\n"
              "20250102T000000/system.json\n20250103T000000/main.log\n"
              "20250103T000000/sub/inner.log\n");
    const std::string verbose = run("unzip -l '" + dest.string() + "'");
    EXPECT_NE(verbose.find("1980-01-01 00:00"), std::string::npos) << verbose;
    EXPECT_EQ(verbose.find("20"
                           "25-"),
              std::string::npos)
        << verbose;
    const std::string zipinfo = run("zipinfo '" + dest.string() + "'");
    EXPECT_EQ(zipinfo.find("stor"), std::string::npos) << zipinfo;  // every entry deflated
    std::size_t deflated = 0;
    for (auto at = zipinfo.find(" def"); at != std::string::npos; at = zipinfo.find(" def", at + 1)) ++deflated;
    EXPECT_EQ(deflated, 8u) << zipinfo;
    EXPECT_EQ(zipinfo.find(" unx "), std::string::npos) << zipinfo;  // no Unix permissions recorded

    EXPECT_EQ(run("unzip -p '" + dest.string() + "' 20250102T000000/agents.log"), "from 20250102T000000/agents.log\n");
    const std::string system_json = run("unzip -p '" + dest.string() + "' system.json");
    EXPECT_EQ(system_json.find("abcdefghijklmnop"), std::string::npos) << system_json;
    EXPECT_NE(system_json.find("\n  \"os\": \"linux\""), std::string::npos) << system_json;
}

TEST(LogFiles, ExportLeavesOutAFifoWithoutWaitingOnIt) {
    const fs::path logs = morvellan_test::test_dir() / "logs";
    write(logs / "20250101T000000/main.log", "x\n");
    const fs::path fifo = logs / "20250101T000000/pipe.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path dest = morvellan_test::test_dir() / "logs.zip";
    Status r = fail("not written");
    EXPECT_TRUE(morvellan_test::returns_despite_fifo(
        fifo, [&] { r = write_logs_archive(logs / "20250101T000000", dest, json::Value::object()); }));
    MV_ASSERT_OK(r);
    EXPECT_EQ(run("unzip -Z1 '" + dest.string() + "'"), "system.json\n20250101T000000/main.log\n");
}

TEST(LogFiles, ExportErrors) {
    const fs::path logs = morvellan_test::test_dir() / "logs";
    write(logs / "20250101T000000/main.log", "x\n");
    const fs::path dest = morvellan_test::test_dir() / "no-such-folder" / "logs.zip";
    auto r = write_logs_archive(logs / "20250101T000000", dest, json::Value::object());
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("Could not create " + dest.string() + ": No such file or directory"))
        << r.error();
}

}  // namespace
}  // namespace morvellan_server::logging::files
