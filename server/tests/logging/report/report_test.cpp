#include "logging/report/report.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "folders.h"
#include "logging/files/launch_folder.h"
#include "logging/files/time.h"
#include "logging/home_text.h"
#include "logging/system/system.h"
#include "logging/thread_log/thread_log.h"
#include "persistence/store/settings_changes.h"
#include "persistence/store/store.h"
#include "server.h"
#include "settings/settings.h"
#include "support/read_file.h"
#include "support/result_assert.h"
#include "support/scoped_env.h"
#include "support/test_dir.h"

namespace morvellan_server::logging::report {
namespace {

namespace fs = std::filesystem;
using files::format_log_time;
using morvellan_test::read_file;
using morvellan_test::test_dir;

constexpr std::uint64_t kT = 1767225600000;  // 2026-01-01 UTC

fs::path home() { return fs::path(std::getenv("HOME")); }

void write(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<std::string> warning_lines(std::string text) {
    std::istringstream in(std::move(text));
    std::vector<std::string> out;
    while (auto line = next_warning_line(in)) out.push_back(*line);
    return out;
}

// "2026-01-01 00:MM:SS.000" for a number of seconds.
std::string stamp(int seconds) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "2026-01-01 00:%02d:%02d.000", seconds / 60, seconds % 60);
    return buffer;
}

TEST(NextWarningLine, StrayBytesCutOffLinesAndLineEnds) {
    struct Case {
        std::string log;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"t [warning] bad \xff\xfe bytes\nt [info] skipped\n", {"t [warning] bad \xEF\xBF\xBD\xEF\xBF\xBD bytes"}},
        {"t [info] a\nt [error] cut off in a character \xe2\x82", {"t [error] cut off in a character \xEF\xBF\xBD"}},
        {"t [error] crlf\r\nt [warning] no break at the end", {"t [error] crlf", "t [warning] no break at the end"}},
        {"t [warning] a lone\r at the end\r", {"t [warning] a lone\r at the end\r"}},
        {"t [Warning] no\nt warning: no\n[error]\n", {"[error]"}},
        {"", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(warning_lines(c.log), c.lines) << c.log;
}

TEST(LaunchWarnings, NoFolderNoneAndUnreadableFiles) {
    EXPECT_EQ(launch_warnings(std::nullopt), "");
    const fs::path launch = test_dir() / "launch";
    fs::create_directories(launch / "window.log");  // a folder where a file should be: skipped
    EXPECT_EQ(launch_warnings(launch), "none");
    write(launch / "main.log", stamp(1) + " [info] quiet\n");
    EXPECT_EQ(launch_warnings(launch), "none");
}

TEST(LaunchWarnings, LatestThreeHundredByTimeMainFirstOnTies) {
    const fs::path launch = test_dir() / "launch";
    std::string main_log;
    std::string window_log;
    for (int s = 0; s < 175; ++s) {
        main_log += stamp(s) + " [warning] main " + std::to_string(s) + "\n" + stamp(s) + " [info] chatter\n";
    }
    // window.log out of time order, so only sorting can interleave it.
    for (int s = 174; s >= 0; --s) window_log += stamp(s) + " [error] window " + std::to_string(s) + "\r\n";
    main_log += stamp(100) + " [warning] Authorization: Bearer abcdefghijklmnopqrstuvwx \xff\n";
    write(launch / "main.log", main_log);
    write(launch / "window.log", window_log);

    std::vector<std::string> lines;
    std::istringstream body(launch_warnings(launch));
    for (std::string line; std::getline(body, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), kWarningsKept);
    // 351 lines: the 51 earliest go (times 0 to 24 twice, and main's at 25).
    EXPECT_EQ(lines[0], "window.log: " + stamp(25) + " [error] window 25");
    EXPECT_EQ(lines[1], "main.log: " + stamp(26) + " [warning] main 26");
    EXPECT_EQ(lines[2], "window.log: " + stamp(26) + " [error] window 26");
    EXPECT_EQ(lines[(100 - 26) * 2 + 1], "main.log: " + stamp(100) + " [warning] main 100");
    EXPECT_EQ(lines[(100 - 26) * 2 + 2],
              "main.log: " + stamp(100) + " [warning] Authorization: Bearer [REDACTED] \xEF\xBF\xBD");
    EXPECT_EQ(lines[(100 - 26) * 2 + 3], "window.log: " + stamp(100) + " [error] window 100");
    EXPECT_EQ(lines.back(), "window.log: " + stamp(174) + " [error] window 174");
}

TEST(EarlierLaunches, HeadersLeftOutMissingFilesSkipped) {
    const fs::path logs = test_dir() / "logs";
    write(logs / "20250101T000000" / "chat-c.log", "Old report\n== Chat log ==\nold line 1\nold line 2\n");
    write(logs / "20250102T000000" / "chat-c.log", "no header \xff\n");
    EXPECT_EQ(earlier_launches({logs / "20250101T000000" / "chat-c.log", logs / "gone" / "chat-c.log",
                                logs / "20250102T000000" / "chat-c.log"}),
              "-- 20250101T000000 --\nold line 1\nold line 2\n-- 20250102T000000 --\nno header \xEF\xBF\xBD\n");
    EXPECT_EQ(earlier_launches(std::vector<fs::path>{}), "");
}

types::Message message(std::string id, types::Role role, std::uint64_t at) {
    types::Message m;
    m.id = std::move(id);
    m.role = role;
    m.createdAt = at;
    return m;
}

types::ToolCall tool(std::string id, std::string name, types::ToolStatus status, std::optional<std::string> output) {
    types::ToolCall t;
    t.id = std::move(id);
    t.name = std::move(name);
    t.status = status;
    t.output = std::move(output);
    return t;
}

// A user message, a reply with every figure and mark, and a cancelled one finished "before" it began.
types::MessageList fixture_messages() {
    types::Message user = message("user-0001-aaaa", types::Role::User, kT);
    user.text = "héllo";
    user.status = types::MessageStatus::Complete;
    user.attachments.push_back(types::Attachment{types::AttachmentKind::File, "/x", "x"});

    types::Message reply = message("asst-0002-bbbb", types::Role::Assistant, kT + 1000);
    reply.text = "done";
    reply.status = types::MessageStatus::Error;
    reply.finishedAt = kT + 13500;
    reply.tools = {tool("toolu_1", "Bash", types::ToolStatus::Done, "ok"),
                   tool("toolu_2", "Read", types::ToolStatus::Error, "line one\n" + std::string(991, 'x')),
                   tool("toolu_3", "Grep", types::ToolStatus::Error, std::nullopt)};
    reply.files = {"a.cpp", "b.cpp"};
    reply.approvals.resize(1);
    reply.steer = true;
    reply.cutOff = true;
    reply.background.resize(1);
    reply.usage = types::TokenUsage{10, 20, 30, 40, 50};
    reply.checks = types::TurnChecks{};
    reply.checks->status = types::CheckStatus::Failed;
    reply.refusal = types::Refusal{"cyber \"x\" \\", "not this"};
    reply.error = "boom\nkey sk-ant-api03-AAAAAAAAAAAAAAAAAAAA";

    types::Message cancelled = message("c3", types::Role::Assistant, kT + 5000);
    cancelled.status = types::MessageStatus::Cancelled;
    cancelled.finishedAt = kT + 4000;
    cancelled.queued = true;
    cancelled.refusal = types::Refusal{std::nullopt, "why"};
    return {user, reply, cancelled};
}

std::string fixture_replies() {
    return format_log_time(kT) +
           " user-000 User Complete, 5 chars, 0 tools (0 failed), 0 files, 0 approvals, attachments\n" +
           format_log_time(kT + 1000) +
           " asst-000 Assistant Error in 12.5s, 4 chars, 3 tools (2 failed), 2 files, 1 approvals, steer, cut off, "
           "background tasks, tokens in 60 out 40 context 50, checks Failed\n"
           "    tool Read toolu_2 failed: line one\\n" +
           std::string(591, 'x') +
           "…(+400 chars)\n"
           "    tool Grep toolu_3 failed: no output\n"
           "    refused (Some(\"cyber \\\"x\\\" \\\\\")): not this\n"
           "    error: boom\\nkey [REDACTED]\n" +
           format_log_time(kT + 5000) +
           " c3 Assistant Cancelled in 0.0s, 0 chars, 0 tools (0 failed), 0 files, 0 approvals, queued\n"
           "    refused (None): why\n";
}

TEST(RepliesSection, Golden) {
    EXPECT_EQ(replies_section(fixture_messages()), fixture_replies());
    EXPECT_EQ(replies_section({}), "");
}

TEST(JsonBlock, ScrubbedAndIndented) {
    json::Value v = json::Value::object();
    v["apiKey"] = "plain words";
    v["note"] = "see https://ann:hunter22@example.com/x";
    v["list"] = json::Value::array({1, std::string(301, 'y')});
    EXPECT_EQ(json_block(v), "{\n  \"apiKey\": \"[REDACTED]\",\n  \"list\": [\n    1,\n    \"" + std::string(300, 'y') +
                                 "…(+1 chars)\"\n  ],\n  \"note\": \"see https://[REDACTED]@example.com/x\"\n}");
}

types::Thread fixture_chat() {
    types::Thread chat;
    chat.id = "chat1";
    chat.projectId = "p1";
    chat.title = "Fix the build, Bearer abcdefghijklmnopqrstuvwx";
    chat.agent = types::AgentKind::Api;
    chat.model = "m1";
    chat.accessMode = types::AccessMode::AutoAcceptEdits;
    chat.effort = "high";
    chat.compactWindow = 200000;
    chat.sessionId = "sess-1";
    chat.createdAt = kT;
    chat.messages = fixture_messages();
    chat.goal = types::Goal{"ship", types::GoalStatus::UsageLimited, kT, 2, 1500, std::nullopt, std::nullopt};
    chat.parent = types::ThreadParent{"root", "t9"};
    chat.planMode = true;
    chat.importedFrom = (home() / "old" / "chat.jsonl").string();
    chat.role = "reviewer";
    return chat;
}

std::string fixture_chat_block(std::string_view project) {
    return "{\n"
           "  \"accessMode\": \"auto-accept-edits\",\n"
           "  \"agent\": \"Api\",\n"
           "  \"archived\": false,\n"
           "  \"cli\": \"built in\",\n"
           "  \"cliVersion\": \"26.11.10\",\n"
           "  \"compactWindow\": 200000,\n"
           "  \"contextPending\": false,\n"
           "  \"createdAt\": \"" +
           format_log_time(kT) +
           "\",\n"
           "  \"effort\": \"high\",\n"
           "  \"goal\": {\n"
           "    \"checks\": 2,\n"
           "    \"status\": \"usageLimited\",\n"
           "    \"tokensUsed\": 1500\n"
           "  },\n"
           "  \"id\": \"chat1\",\n"
           "  \"importedFrom\": \"~/old/chat.jsonl\",\n"
           "  \"messages\": 3,\n"
           "  \"model\": \"m1\",\n"
           "  \"parent\": {\n"
           "    \"threadId\": \"root\",\n"
           "    \"toolId\": \"t9\"\n"
           "  },\n"
           "  \"planMode\": true,\n"
           "  \"project\": \"" +
           std::string(project) +
           "\",\n"
           "  \"role\": \"reviewer\",\n"
           "  \"sessionId\": \"sess-1\",\n"
           "  \"title\": \"Fix the build, Bearer [REDACTED]\"\n"
           "}";
}

TEST(ChatSection, GoldenAndProjectStates) {
    const types::Thread chat = fixture_chat();
    EXPECT_EQ(json_block(chat_section(chat, Result<std::string>((home() / "work" / "p1").string()))),
              fixture_chat_block("~/work/p1"));
    EXPECT_EQ(chat_section(chat, std::nullopt)["project"], "none (a chat)");
    EXPECT_EQ(chat_section(chat, Result<std::string>(fail("unknown project gone")))["project"],
              "unavailable: unknown project gone");
    types::Thread bare;
    bare.agent = types::AgentKind::Api;
    bare.archivedAt = 5;
    const json::Value v = chat_section(bare, std::nullopt);
    EXPECT_EQ(v["archived"], true);
    for (const char* name : {"compactWindow", "effort", "goal", "importedFrom", "model", "parent", "role", "sessionId"})
        EXPECT_TRUE(v[name].is_null()) << name;
}

TEST(ChatSection, CliFoundOnPathOrItsErrorText) {
    const fs::path bin = home() / "bin";
    write(bin / "claude", "#!/bin/sh\necho '2.1.358 (Claude Code)'\n");
    fs::permissions(bin / "claude", fs::perms::owner_all);
    morvellan_test::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
    types::Thread chat;
    chat.agent = types::AgentKind::Claude;
    const json::Value v = chat_section(chat, std::nullopt);
    EXPECT_EQ(v["cli"], "~/bin/claude");
    EXPECT_EQ(v["cliVersion"], "2.1.358");
    fs::remove(bin / "claude");
    const json::Value gone = chat_section(chat, std::nullopt);
    // Another claude may lie in the fallback folders of this machine; none lies under the test's HOME.
    if (gone["cli"].get<std::string>().starts_with('/')) GTEST_SKIP() << "a claude outside HOME";
    EXPECT_EQ(gone["cli"], "Claude Code is not installed");
    EXPECT_TRUE(gone["cliVersion"].is_null());
}

// A real server on the test's HOME, nothing probed at start; the chat log writes to its launch folder.
class ChatReport : public ::testing::Test {
protected:
    void SetUp() override {
        ServerStartUp start = ServerStartUp::standard();
        start.spawn = [](const char*, std::function<void()>) {};
        start.probe_scopes = [] {};
        start.spawn_system_json_writer = [](const fs::path&) {};
        auto created = Server::create(
            Folders::create(home() / ".config", home() / ".local/share", home() / ".cache"), home() / "app-local",
            [](events::AgentEventPayload) {}, start);
        MV_ASSERT_OK(created);
        server_ = *created;
        thread_log::set_level(LogLevel::Debug);
    }
    std::shared_ptr<Server> server_;
};

TEST_F(ChatReport, GoldenReportThenASecondOneKeepsTheLines) {
    Server& server = *server_;
    EXPECT_EQ(chat_report(*server.store, "nope").error(), "Chat not found");

    MV_ASSERT_OK(server.store->update_settings(
        persistence::store::settings_changes::add_project({"p1", "p1", (home() / "work" / "p1").string()}, false)));
    MV_ASSERT_OK(server.store->update_settings([](settings::Settings& s) {
        s.skillsDir = "https://ann:hunter22@example.com/skills";
        s.logo = "ghp_abcdefghijklmnopqrstuvwxyz0123";
    }));
    MV_ASSERT_OK(server.store->insert_threads({fixture_chat()}));

    const auto launch = files::session_folder();
    ASSERT_TRUE(launch);
    write(*launch / "main.log", stamp(2) + " [warning] in " + home().string() + "/work\n" + stamp(3) + " [info] x\n");
    write(*launch / "window.log", stamp(1) + " [error] page\n");
    const fs::path logs = launch->parent_path();
    write(logs / "20250101T000000" / "chat-chat1.log", "Old report\n== Chat log ==\nold line\n");
    write(logs / "20250101T000000" / "chat-other.log", "not this chat\n");
    thread_log::log_text(LogLevel::Info, "chat1", "chat", "held before the report");

    MV_ASSERT_OK_AND_ASSIGN(const fs::path path, chat_report(*server.store, "chat1"));
    EXPECT_EQ(path, *launch / "chat-chat1.log");
    std::string file = read_file(path);

    // The title's time and the host's description vary; the rest is fixed.
    const std::string title = "Morvellan chat report, ";
    ASSERT_TRUE(file.starts_with(title)) << file;
    file.erase(title.size(), file.find('\n') - title.size());
    std::string host = json_block(system::host_info());
    std::string settings = json_block(settings::to_value(server.store->read_settings()));
    replace_home(host, home().string());
    replace_home(settings, home().string());
    const std::string header = title + "\n\n== System ==\n" + host + "\n\n== Chat ==\n" +
                               fixture_chat_block("~/work/p1") + "\n\n== Replies ==\n" + fixture_replies() +
                               "\n\n== This launch's warnings and errors ==\nwindow.log: " + stamp(1) +
                               " [error] page\nmain.log: " + stamp(2) + " [warning] in ~/work\n\n== Settings ==\n" +
                               settings +
                               "\n\n== Earlier launches ==\n-- 20250101T000000 --\nold line\n\n\n== Chat log ==\n";
    ASSERT_EQ(file.substr(0, header.size()), header);
    EXPECT_NE(file.find("held before the report", header.size()), std::string::npos);
    for (const char* secret : {"hunter22", "ghp_abcdefghijklmnopqrstuvwxyz0123", "abcdefghijklmnopqrstuvwx",
                               "sk-ant-api03-AAAAAAAAAAAAAAAAAAAA"})
        EXPECT_EQ(file.find(secret), std::string::npos) << secret;
    EXPECT_EQ(file.find(home().string()), std::string::npos);
    EXPECT_NE(settings.find("https://[REDACTED]@example.com/skills"), std::string::npos);

    thread_log::log_text(LogLevel::Info, "chat1", "chat", "after the first report");
    MV_ASSERT_OK(chat_report(*server.store, "chat1"));
    const std::string again = read_file(path);
    const std::size_t marker = again.find("\n== Chat log ==\n");
    ASSERT_NE(marker, std::string::npos);
    EXPECT_EQ(again.find("== Chat log ==", marker + 2), std::string::npos);
    EXPECT_EQ(again.find("Morvellan chat report, ", 1), std::string::npos);
    const std::string lines = again.substr(marker + 16);
    const std::size_t held = lines.find("held before the report");
    EXPECT_NE(held, std::string::npos);
    EXPECT_NE(lines.find("after the first report", held), std::string::npos);
}

}  // namespace
}  // namespace morvellan_server::logging::report
