// The log commands on a real server's launch folder: following a channel, the export archive read
// back with unzip, the chat report shown through a FileManager1 stand-in on a private bus, and the
// logs folder opened again after it was deleted. FIFOs stand in for files no call may wait on.
#include "commands/logs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "command_table/calls.h"
#include "command_table/table.h"
#include "commands/command_server.h"
#include "commands/support/opener.h"
#include "commands/support/recording_handler.h"
#include "commands/support/reveal.h"
#include "commands/support/show_items_standin.h"
#include "folders.h"
#include "import/records.h"
#include "json/value.h"
#include "logging/files/launch_folder.h"
#include "logging/files/logs.h"
#include "logging/files/sink.h"
#include "logging/level.h"
#include "logging/thread_log/chat_file.h"
#include "logging/thread_log/thread_log.h"
#include "server.h"
#include "settings/settings.h"
#include "support/fifo_guard.h"
#include "support/read_file.h"
#include "support/result_assert.h"
#include "support/scoped_env.h"
#include "support/secret_service_peer.h"
#include "support/test_dir.h"
#include "system/helpers.h"
#include "threads/ops.h"
#include "types/agent_kind.h"
#include "types/thread.h"

namespace morvellan::commands {
namespace {

namespace fs = std::filesystem;
namespace ms = morvellan_server;
using command_table::Answer;
using morvellan_test::read_file;
using morvellan_test::test_dir;
using morvellan_test::write_file;
using Json = nlohmann::json;

constexpr std::size_t kMiB = 1024 * 1024;

// A program's exit code and standard output (the shell's quoting is the test's own paths).
morvellan_test::Ran run(const std::string& program, std::vector<std::string> args) {
    return morvellan_test::run_program(program, std::move(args));
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        out.push_back(text.substr(start, end - start));
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

class LogCommands : public ServerCommandsTest {
protected:
    void SetUp() override {
        ServerCommandsTest::SetUp();
        if (HasFatalFailure()) return;
        MV_ASSERT_OK(register_log_commands(table_));
        const auto launch = ms::logging::files::session_folder();
        ASSERT_TRUE(launch);
        launch_ = *launch;
        logs_ = ms::folders().logs;
        ASSERT_EQ(launch_.parent_path(), logs_);
    }
    Answer read(const std::string& channel, std::uint64_t offset) {
        return call("read_log", {{"channel", channel}, {"offset", offset}});
    }
    // The archive's entry names in their order.
    static std::vector<std::string> entries(const fs::path& zip) {
        const auto listed = run("unzip", {"-Z1", zip.string()});
        EXPECT_EQ(listed.code, 0) << zip;
        return lines_of(listed.out);
    }
    static bool archive_tests_whole(const fs::path& zip) { return run("unzip", {"-tq", zip.string()}).code == 0; }

    fs::path launch_, logs_;
};

TEST_F(LogCommands, AChannelIsFollowedLineByLineAndStartsOverAtItsLastMebibyte) {
    // A 3 MiB channel planted in the launch folder, ending in a line break.
    std::string big;
    for (int i = 0; big.size() < 3 * kMiB; ++i) big += "line " + std::to_string(i) + " of the planted channel\n";
    write_file(launch_ / "planted.log", big);
    std::string tail = big.substr(big.size() - kMiB);
    tail = tail.substr(tail.find('\n') + 1);

    // The chunk's members in their order, with the text alone compared where it is long.
    const auto chunk = [](const Answer& a) { return nlohmann::ordered_json::parse(a.json); };
    const auto expect_chunk = [&](const Answer& a, const std::string& text, std::uint64_t offset, bool reset) {
        ASSERT_TRUE(a.resolved) << a.json.substr(0, 200);
        const auto got = chunk(a);
        EXPECT_EQ(got.begin().key(), "text");
        EXPECT_TRUE(got["text"] == text) << got["text"].get<std::string>().size() << " bytes, not " << text.size();
        EXPECT_EQ(got["offset"], offset);
        EXPECT_EQ(got["reset"], reset);
        EXPECT_EQ(got.size(), 3u);
    };
    expect_chunk(read("planted.log", 0), tail, big.size(), true);
    expect_chunk(read("planted.log", big.size()), "", big.size(), false);

    // A half-written line waits for its line break; bytes that are no UTF-8 come as U+FFFD.
    std::ofstream(launch_ / "planted.log", std::ios::app) << "half \xff";
    expect_chunk(read("planted.log", big.size()), "", big.size(), false);
    std::ofstream(launch_ / "planted.log", std::ios::app) << "done\n";
    expect_chunk(read("planted.log", big.size()),
                 "half \xEF\xBF\xBD"
                 "done\n",
                 big.size() + 11, false);

    // Rotated: an offset past the end gives the file from its start.
    write_file(launch_ / "small.log", "a\nb\n");
    EXPECT_EQ(read("small.log", 100).json, R"({"text":"a\nb\n","offset":4,"reset":true})");

    // The launch's own channel, as its writer left it.
    ms::import::log_line("a line of this launch");
    ms::logging::files::imports_sink().flush();
    const Answer own = read("imports.log", 0);
    ASSERT_TRUE(own.resolved) << own.json;
    EXPECT_NE(Json::parse(own.json)["text"].get<std::string>().find("a line of this launch\n"), std::string::npos);
}

TEST_F(LogCommands, OnlyFilesOfTheLaunchFolderAreReadAndAFifoIsNotWaitedOn) {
    write_file(test_dir() / "outside.log", "secret\n");
    const std::string up = "../" + fs::relative(test_dir() / "outside.log", launch_.parent_path()).string();
    for (const std::string& channel : {up, (test_dir() / "outside.log").string(), std::string("./main.log"),
                                       std::string("a/../main.log"), std::string()}) {
        const Answer a = read(channel, 0);
        EXPECT_FALSE(a.resolved) << channel;
        EXPECT_EQ(rejection_text(a), "Not a log: " + channel);
    }
    EXPECT_EQ(rejection_text(read("missing.log", 0)),
              "Could not open missing.log: No such file or directory (os error 2)");

    const fs::path fifo = launch_ / "pipe.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Answer piped;
    EXPECT_TRUE(morvellan_test::returns_despite_fifo(fifo, [&] { piped = read("pipe.log", 0); }));
    EXPECT_EQ(rejection_text(piped), "Could not open pipe.log: not a regular file");
}

TEST_F(LogCommands, TheArchiveHoldsTheScrubbedSystemThenEveryLaunchInOrderAndReplacesAFile) {
    // An older launch with a sub-folder and a FIFO, a folder of another name and a stray file.
    const fs::path older = logs_ / "20200101T000000";
    write_file(older / "b.log", "older b\n");
    write_file(older / "agents" / "a.log", "older agents a\n");
    write_file(older / "chat-x.log", "older chat\n");
    ASSERT_EQ(::mkfifo((older / "waiting.log").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((launch_ / "waiting.log").c_str(), 0600), 0);
    write_file(logs_ / "notes" / "n.log", "not a launch\n");
    write_file(logs_ / "stray.log", "stray\n");
    write_file(launch_ / "system.json", "{}\n");

    // A canary key in a settings text.
    const std::string canary = "sk-ant-canary-0123456789abcdefghij";
    ms::settings::Settings settings = server_->store->read_settings();
    settings.systemPrompts[ms::types::AgentKind::Claude] = "Use the key " + canary + " for the tests.";
    MV_ASSERT_OK(server_->save_settings(settings));

    const fs::path zip = test_dir() / "out" / "logs.zip";
    write_file(zip, "an older file in the way");
    Answer a;
    EXPECT_TRUE(morvellan_test::returns_despite_fifo(launch_ / "waiting.log", [&] {
        a = call("export_logs", {{"path", zip.string()}});
    }));
    ASSERT_TRUE(a.resolved) << a.json;
    EXPECT_EQ(a.json, "null");
    ASSERT_TRUE(archive_tests_whole(zip));

    std::vector<std::string> expected = {"system.json", "20200101T000000/agents/a.log", "20200101T000000/b.log",
                                         "20200101T000000/chat-x.log"};
    for (const fs::path& file : ms::logging::files::list_files_sorted(launch_))
        expected.push_back(launch_.filename().string() + "/" + file.lexically_relative(launch_).generic_string());
    EXPECT_EQ(entries(zip), expected);

    const std::string system = run("unzip", {"-p", zip.string(), "system.json"}).out;
    EXPECT_EQ(system.find(canary), std::string::npos) << system;
    const Json parsed = Json::parse(system);
    ASSERT_TRUE(parsed["settings"].is_object()) << system;
    const std::string prompt = parsed["settings"]["systemPrompts"]["claude"];
    EXPECT_TRUE(prompt.starts_with("Use the key ")) << prompt;
    EXPECT_EQ(prompt.find("sk-ant-canary"), std::string::npos) << prompt;
    EXPECT_TRUE(parsed.contains("os")) << system;
    // Indented by two, members in name order.
    EXPECT_TRUE(system.starts_with("{\n  \"")) << system.substr(0, 40);
    EXPECT_EQ(run("unzip", {"-p", zip.string(), "20200101T000000/b.log"}).out, "older b\n");

    // Nowhere to create it.
    const fs::path nowhere = test_dir() / "missing" / "logs.zip";
    EXPECT_EQ(rejection_text(call("export_logs", {{"path", nowhere.string()}})),
              "Could not create " + nowhere.string() + ": No such file or directory (os error 2)");
}

TEST_F(LogCommands, AnExportWhileAChatWritesItsLogFastIsWhole) {
    // A chat's log is held in memory until its first warning: every entry is one here.
    const auto entry = [](int n) {
        ms::logging::thread_log::log_text(ms::logging::LogLevel::Warning, "busy-chat", "test",
                                          "entry " + std::to_string(n) + std::string(200, 'x'));
    };
    // The chat's log is on disk before the exports begin, and grows while they run.
    for (int n = 0; n < 100; ++n) entry(n);
    ms::logging::thread_log::process_log().flush();
    std::atomic<bool> stop{false};
    std::atomic<int> written{100};
    // A log past its limit is cut back to its newest lines, so the writer stays well under it, or
    // the early entries this looks for would be cut away by design.
    constexpr int kMostEntries = static_cast<int>(ms::logging::thread_log::kCutAbove / 512);
    std::thread writer([&] {
        while (!stop && written < kMostEntries) entry(written++);
    });
    const fs::path zip = test_dir() / "busy.zip";
    for (int i = 0; i < 5; ++i) {
        const Answer a = call("export_logs", {{"path", zip.string()}});
        EXPECT_EQ(a.json, "null");
        EXPECT_TRUE(archive_tests_whole(zip)) << "export " << i;
    }
    stop = true;
    writer.join();
    const auto names = entries(zip);
    const std::string chat_log = launch_.filename().string() + "/chat-busy-chat.log";
    EXPECT_NE(std::find(names.begin(), names.end(), chat_log), names.end());
    EXPECT_NE(run("unzip", {"-p", zip.string(), chat_log}).out.find("entry 99x"), std::string::npos);
}

// A child process exports 30 MB of logs and is killed part way; the next export is whole.
TEST_F(LogCommands, AnExportKilledPartWayLeavesTheNextOneWhole) {
    std::mt19937 random(std::random_device{}());
    std::string noise(10 * kMiB, '\0');
    for (char& c : noise) c = static_cast<char>('a' + random() % 26);
    for (const char* name : {"one.log", "two.log", "three.log"}) write_file(logs_ / "20200101T000000" / name, noise);

    const fs::path zip = test_dir() / "killed.zip";
    const ms::json::Value host = {{"os", "linux"}};
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(ms::logging::files::write_logs_archive(launch_, zip, host) ? 0 : 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 400));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    const Answer a = call("export_logs", {{"path", zip.string()}});
    EXPECT_EQ(a.json, "null");
    EXPECT_TRUE(archive_tests_whole(zip));
    EXPECT_EQ(run("unzip", {"-p", zip.string(), "20200101T000000/two.log"}).out.size(), noise.size());
}

// A private bus with a FileManager1 stand-in, for the report's reveal.
class LogCommandsOnABus : public LogCommands {
protected:
    void SetUp() override {
        LogCommands::SetUp();
        if (HasFatalFailure()) return;
        if (!bus_.skip_reason().empty()) GTEST_SKIP() << bus_.skip_reason();
        files_.emplace(std::getenv("DBUS_SESSION_BUS_ADDRESS"));
        if (!files_->ready()) GTEST_SKIP() << "the FileManager1 stand-in could not take its name";
    }
    void TearDown() override { files_.reset(); }

    morvellan_test::SecretServicePeer bus_{morvellan_test::SecretServicePeer::Start::BusOnly};
    std::optional<morvellan_test::ShowItemsStandin> files_;
};

TEST_F(LogCommandsOnABus, TheReportReplacesTheLastAtTheTopKeepsTheEntriesAndIsShown) {
    const auto before = ms::logging::files::list_files_sorted(launch_);
    const Answer unknown = call("open_thread_logs", {{"threadId", "no-such-chat"}});
    EXPECT_EQ(rejection_text(unknown), "Chat not found");
    EXPECT_EQ(ms::logging::files::list_files_sorted(launch_), before);
    EXPECT_EQ(files_->shown(), std::vector<std::string>{});

    MV_ASSERT_OK_AND_ASSIGN(const ms::types::Thread chat, ms::threads::ops::create_thread(*server_, {}));
    ms::logging::thread_log::log_text(ms::logging::LogLevel::Info, chat.id, "test", "the first entry");
    ms::logging::thread_log::log_text(ms::logging::LogLevel::Info, chat.id, "test", "the second entry");
    const fs::path log = launch_ / ("chat-" + chat.id + ".log");
    for (int i = 0; i < 2; ++i) {
        const Answer a = call("open_thread_logs", {{"threadId", chat.id}});
        ASSERT_TRUE(a.resolved) << a.json;
        EXPECT_EQ(a.json, "null");
    }
    const std::string text = read_file(log);
    EXPECT_TRUE(text.starts_with("Morvellan chat report, ")) << text.substr(0, 80);
    EXPECT_EQ(text.find("Morvellan chat report, ", 1), std::string::npos) << "a second report";
    const auto marker = text.find("\n== Chat log ==\n");
    ASSERT_NE(marker, std::string::npos);
    const std::string entries = text.substr(marker);
    EXPECT_NE(entries.find("the first entry"), std::string::npos) << entries;
    EXPECT_NE(entries.find("the second entry"), std::string::npos) << entries;
    EXPECT_EQ(entries.find("the first entry"), entries.rfind("the first entry")) << entries;
    const std::string uri = support::file_uri(fs::absolute(log).lexically_normal());
    EXPECT_EQ(files_->shown(), (std::vector<std::string>{uri, uri}));
}

TEST_F(LogCommands, TheLogsFolderIsMadeAgainAndOpened) {
    const morvellan_test::DefaultHandlers handlers;
    state_->manage(std::make_shared<support::Opener>());
    fs::remove_all(logs_);
    const Answer a = call("open_logs_folder", Json::object());
    ASSERT_TRUE(a.resolved) << a.json;
    EXPECT_EQ(a.json, "null");
    EXPECT_TRUE(fs::is_directory(logs_));
    EXPECT_EQ(morvellan_test::wait_recorded(handlers.files, 1), std::vector<std::string>{logs_.string()});
}

}  // namespace
}  // namespace morvellan::commands
