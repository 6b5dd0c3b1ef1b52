#include "shell/headless/headless.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "persistence/store/store.h"
#include "shell/headless/client.h"
#include "support/sqlite3_cli.h"
#include "support/test_dir.h"
#include "system/helpers.h"

#ifndef MORVELLAN_HEADLESS_BINARY
#error "MORVELLAN_HEADLESS_BINARY names the morvellan-headless executable"
#endif

namespace morvellan::shell::headless {
namespace {

namespace fs = std::filesystem;
using morvellan_test::HeadlessClient;
using morvellan_test::Json;
using morvellan_test::read_file;
using morvellan_test::write_file;
namespace sp = morvellan_server::system::process;

fs::path home() { return fs::path(std::getenv("HOME")); }
fs::path data_folder() { return home() / ".local/share/morvellan"; }

TEST(Headless, UnusableDatabaseEndsStartUpWithTheStoreText) {
    const struct {
        const char* name;
        void (*make)(const fs::path& db);
    } cases[] = {
        {"bytes that are no database", [](const fs::path& db) { write_file(db, std::string(8192, 'x') + "\xff\xfe"); }},
        {"a folder in the database's place", [](const fs::path& db) { fs::create_directories(db / "inside"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data_folder());
        c.make(data_folder() / "morvellan.db");
        const auto store = morvellan_server::persistence::store::open_database(data_folder());
        ASSERT_FALSE(store);

        HeadlessClient shell(MORVELLAN_HEADLESS_BINARY);
        shell.close_input();
        ASSERT_TRUE(shell.wait_exit());
        EXPECT_EQ(shell.exit_status()->code, 1);
        EXPECT_EQ(shell.stderr_text(), "error while building Morvellan: " + store.error() + "\n");
        EXPECT_EQ(shell.lines(), std::vector<Json>{});
    }
}

TEST(Headless, LinesThatAreNoCallAreAnsweredAndTheShellGoesOn) {
    HeadlessClient shell(MORVELLAN_HEADLESS_BINARY);
    const std::string huge(4 * 1024 * 1024, 'a');
    const struct {
        std::string line;
        Json answer;
    } cases[] = {
        {"not json", {{"id", nullptr}, {"error", "Not a call: expected ident at line 1 column 2"}}},
        {"\xff\xfe{}", {{"id", nullptr}, {"error", "Not a call: expected value at line 1 column 1"}}},
        {"[1,2]", {{"id", nullptr}, {"error", "Not a call: a call is one JSON object"}}},
        {R"({"id":"a"})", {{"id", "a"}, {"error", "Not a call: \"cmd\" must be the command's name"}}},
        {R"({"id":{"k":[1]},"cmd":7})",
         {{"id", {{"k", {1}}}}, {"error", "Not a call: \"cmd\" must be the command's name"}}},
        {R"({"id":"b","cmd":"no_such_command"})", {{"id", "b"}, {"error", "Command no_such_command not found"}}},
        {R"({"id":"c","cmd":"LOG_CHANNELS"})", {{"id", "c"}, {"error", "Command LOG_CHANNELS not found"}}},
        {R"({"id":"d","cmd":"computer_screenshot","args":{}})",
         {{"id", "d"}, {"error", "Computer use is off in Settings → Permissions"}}},
        {R"({"id":"e","cmd":"read_log","args":{"channel":"../main.log","offset":0}})",
         {{"id", "e"}, {"error", "Not a log: ../main.log"}}},
        {R"({"id":"f","cmd":"read_log","args":{"channel":"main.log"}})",
         {{"id", "f"},
          {"error", "invalid args `offset` for command `read_log`: command read_log missing required key offset"}}},
        // A lone surrogate makes no JSON; read with it as U+FFFD, the line still names its caller.
        {R"({"id":"s1","cmd":"list_threads","args":{"t":"\ud800"}})",
         {{"id", "s1"}, {"error", "Not a call: lone leading surrogate in hex escape at line 1 column 51"}}},
        {R"({"id":{"n":[1,"\udc00"]},"cmd":"x"})",
         {{"id", {{"n", {1, "\xEF\xBF\xBD"}}}},
          {"error", "Not a call: invalid unicode code point at line 1 column 21"}}},
        {R"({"id":"s3","t":"\ud83d\ude00\ud800","u":"\\ud800\"\ud800"})",
         {{"id", "s3"}, {"error", "Not a call: lone leading surrogate in hex escape at line 1 column 34"}}},
        {R"(["\ud800",{"id":"x"}])",
         {{"id", nullptr}, {"error", "Not a call: lone leading surrogate in hex escape at line 1 column 8"}}},
        {R"({"id":"s2","t":"\ud800")",
         {{"id", nullptr}, {"error", "Not a call: lone leading surrogate in hex escape at line 1 column 22"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 80));
        shell.send(c.line);
        const Json id = c.answer["id"];
        const auto answer = shell.wait_line([&](const Json& line) { return line == c.answer; });
        EXPECT_TRUE(answer) << "got:\n"
                            << [&] {
                                   std::string all;
                                   for (const auto& l : shell.lines()) all += l.dump().substr(0, 300) + "\n";
                                   return all;
                               }();
    }
    // A line of 4 MiB is read whole.
    shell.send(R"({"id":"g","cmd":"read_log","args":{"channel":")" + huge + R"(","offset":0}})");
    const Json long_answer = shell.answer("g");
    ASSERT_TRUE(long_answer.contains("error")) << long_answer.dump().substr(0, 300);
    EXPECT_EQ(long_answer["error"].get<std::string>().rfind("Could not open " + huge + ": ", 0), 0u);
    // Every line got exactly one answer, and the shell still answers.
    EXPECT_EQ(shell.lines().size(), std::size(cases) + 1);
    EXPECT_TRUE(shell.ok("log_channels").is_array());
}

TEST(Headless, CommandsRoundTrip) {
    HeadlessClient shell(MORVELLAN_HEADLESS_BINARY);
    // The launch's own log is a channel, and reading it from the start continues where it stopped.
    EXPECT_EQ(shell.ok("log_channels"), Json::array({"main.log"}));
    // The log's writer thread may not have written set-up's lines yet: read again until it has.
    const std::string warning = "[warning] system tray unavailable, closing the window quits: ";
    Json first;
    for (int i = 0; i < 3000; ++i) {
        first = shell.ok("read_log", {{"channel", "main.log"}, {"offset", 0}});
        ASSERT_TRUE(first.is_object()) << first.dump();
        if (first["text"].get<std::string>().find(warning) != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(first["text"].get<std::string>().find(warning), std::string::npos);
    EXPECT_EQ(first["reset"], false);
    const Json again = shell.ok("read_log", {{"channel", "main.log"}, {"offset", first["offset"]}});
    EXPECT_EQ(again["offset"].get<std::uint64_t>(),
              first["offset"].get<std::uint64_t>() + again["text"].get<std::string>().size());

    // A saved setting reaches the database, as sqlite3 reads it.
    EXPECT_EQ(shell.ok("save_settings", {{"settings", {{"logo", "snow"}}}}), nullptr);
    const std::string row = morvellan_test::sqlite3_ok(data_folder() / "morvellan.db", "SELECT json FROM settings;");
    EXPECT_NE(row.find("\"logo\":\"snow\""), std::string::npos) << row;
    EXPECT_EQ(shell.call("save_settings", {{"settings", 5}})["error"],
              "invalid args `settings` for command `save_settings`: invalid type: integer `5`, expected struct "
              "Settings at line 1 column 1");

    // The export is a zip whose first entry is the host description, then the launch's files.
    const fs::path archive = morvellan_test::test_dir() / "logs.zip";
    EXPECT_EQ(shell.ok("export_logs", {{"path", archive.string()}}), nullptr);
    sp::Command unzip;
    unzip.program = "unzip";
    unzip.args = {"-Z1", archive.string()};
    unzip.stdout_stream = sp::PipeStream{};
    auto listing = sp::spawn(unzip);
    ASSERT_TRUE(listing);
    const std::string names = morvellan_test::read_to_end(listing->stdout_pipe());
    EXPECT_EQ(names.rfind("system.json\n", 0), 0u) << names;
    EXPECT_NE(names.find("/main.log\n"), std::string::npos) << names;

    // A chat's report goes into its log before anything is revealed, and stays there when revealing
    // fails (no file manager or xdg-open here).
    EXPECT_EQ(shell.call("open_thread_logs", {{"threadId", "nope"}})["error"], "Chat not found");
    const Json chat = shell.ok("create_thread",
                               {{"request", {{"agent", "claude"}, {"accessMode", "supervised"}, {"planMode", false}}}});
    const Json opened = shell.call("open_thread_logs", {{"threadId", chat["id"]}});
    std::string report_seen;
    for (const auto& entry : fs::recursive_directory_iterator(data_folder() / "logs")) {
        if (entry.path().filename() == "chat-" + chat["id"].get<std::string>() + ".log")
            report_seen = morvellan_test::read_file(entry.path());
    }
    EXPECT_EQ(report_seen.rfind("Morvellan chat report, ", 0), 0u) << opened.dump() << report_seen.substr(0, 200);
}

TEST(Headless, EndOfInputAndQuitEndTheShell) {
    const struct {
        const char* name;
        std::vector<std::string> lines;  // sent in one write, then the input is closed
        std::size_t answers;             // lines answered before the shell ended
    } cases[] = {
        {"end of input", {R"({"id":1,"cmd":"log_channels"})"}, 1},
        {"quit", {R"({"id":1,"cmd":"log_channels"})", "  quit  ", R"({"id":2,"cmd":"log_channels"})"}, 1},
        {"quit as a call", {R"({"id":1,"cmd":"quit"})", R"({"id":2,"cmd":"log_channels"})"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeadlessClient shell(MORVELLAN_HEADLESS_BINARY);
        std::string all;
        for (const auto& line : c.lines) all += line + "\n";
        shell.send(all.substr(0, all.size() - 1));
        if (std::string(c.name) == "end of input") shell.close_input();
        ASSERT_TRUE(shell.wait_exit());
        EXPECT_EQ(shell.exit_status()->code, 0);
        EXPECT_EQ(shell.lines().size(), c.answers);
        EXPECT_EQ(shell.stderr_text(), "");
    }
}

}  // namespace
}  // namespace morvellan::shell::headless

namespace morvellan::shell::headless {
namespace {

fs::path config_folder() { return home() / ".config/morvellan"; }

// The launch folder of a shell that ran alone in this HOME.
fs::path only_launch_folder() {
    std::vector<fs::path> launches;
    for (const auto& entry : fs::directory_iterator(data_folder() / "logs")) launches.push_back(entry.path());
    EXPECT_EQ(launches.size(), 1u);
    return launches.empty() ? fs::path() : launches.front();
}

TEST(HeadlessSetUp, OlderFilesAreMovedAndWhatCouldNotBeIsLogged) {
    {
        HeadlessClient first(MORVELLAN_HEADLESS_BINARY);
        EXPECT_EQ(first.ok("save_settings", {{"settings", {{"logo", "gold"}}}}), nullptr);
        first.send("quit");
        ASSERT_TRUE(first.wait_exit());
    }
    // The database where older versions kept it, and an MCP file with one server name that cannot
    // be a file name.
    const fs::path old_folder = home() / ".config/dev.morvellan.ade";
    fs::create_directories(old_folder);
    for (const char* name : {"morvellan.db", "morvellan.db-wal", "morvellan.db-shm"}) {
        if (fs::exists(data_folder() / name)) fs::rename(data_folder() / name, old_folder / name);
    }
    fs::remove_all(data_folder() / "logs");
    write_file(config_folder() / "mcp.json", R"({"mcpServers":{"a/b":{"command":"x"},"plain":{"command":"y"}}})");

    HeadlessClient shell(MORVELLAN_HEADLESS_BINARY);
    EXPECT_EQ(shell.ok("log_channels"), Json::array({"main.log"}));
    EXPECT_TRUE(fs::exists(data_folder() / "morvellan.db"));
    EXPECT_FALSE(fs::exists(old_folder / "morvellan.db"));
    const std::string row = morvellan_test::sqlite3_ok(data_folder() / "morvellan.db", "SELECT json FROM settings;");
    EXPECT_NE(row.find("\"logo\":\"gold\""), std::string::npos) << row;
    EXPECT_TRUE(fs::exists(config_folder() / "mcp/plain.json"));
    EXPECT_TRUE(fs::exists(config_folder() / "mcp.json"));
    // The log's writer thread may not have written the line yet when set-up has answered.
    const std::string warning =
        "[warning] could not move to Morvellan's new folders: mcp.json: a/b: the name cannot be a file name\n";
    Json log;
    for (int i = 0; i < 1000; ++i) {
        log = shell.ok("read_log", {{"channel", "main.log"}, {"offset", 0}});
        if (log["text"].get<std::string>().find(warning) != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(log["text"].get<std::string>().find(warning), std::string::npos) << log.dump();
}

TEST(HeadlessSetUp, TheScheduledTasksThreadRuns) {
    HeadlessClient shell(MORVELLAN_HEADLESS_BINARY);
    EXPECT_TRUE(shell.ok("log_channels").is_array());
    // The thread names itself once it runs, which can be a moment after set-up answered.
    const auto thread_names = [&] {
        std::vector<std::string> names;
        for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(shell.pid()) + "/task")) {
            std::string name = read_file(task.path() / "comm");
            if (!name.empty() && name.back() == '\n') name.pop_back();
            names.push_back(name);
        }
        return names;
    };
    std::vector<std::string> names = thread_names();
    for (int i = 0; i < 1000 && std::find(names.begin(), names.end(), "scheduled-tasks") == names.end(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        names = thread_names();
    }
    EXPECT_NE(std::find(names.begin(), names.end(), "scheduled-tasks"), names.end()) << testing::PrintToString(names);
}

// An answer is written by the output thread, so once one is read that thread has taken its name.
TEST(Headless, OutputLeavesThroughANamedWriterThread) {
    HeadlessClient shell(MORVELLAN_HEADLESS_BINARY);
    EXPECT_TRUE(shell.ok("log_channels").is_array());
    bool named = false;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(shell.pid()) + "/task"))
        named = named || read_file(task.path() / "comm") == "headless-out\n";
    EXPECT_TRUE(named);
}

TEST(HeadlessSetUp, AnEscapingExceptionIsLoggedAsAPanicBeforeTheProcessEnds) {
    HeadlessClient shell(MORVELLAN_TEST_HEADLESS_AGENT, {{"MORVELLAN_TEST_THROW_AFTER_SETUP", "boom at start"}});
    ASSERT_TRUE(shell.wait_exit());
    EXPECT_EQ(shell.exit_status()->signal, SIGABRT);
    // The handler that was there before ours still ran.
    EXPECT_NE(shell.stderr_text().find("boom at start"), std::string::npos) << shell.stderr_text();
    const std::string log = read_file(only_launch_folder() / "main.log");
    EXPECT_NE(log.find("[error] panic: boom at start\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace morvellan::shell::headless
