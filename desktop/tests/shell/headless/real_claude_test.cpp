// The pinned Claude Code CLI (scripts/peers.sh) as a chat's agent, against the model stand-in,
// driven only through the headless shell's commands; skipped when the CLI is missing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "import/import_fixture.h"
#include "import/import_on_folders.h"
#include "json/value.h"
#include "orchestration/approvals/hooks.h"
#include "shell/headless/chat_stream.h"
#include "shell/headless/client.h"
#include "support/chat_completions_standin.h"
#include "support/model_standin.h"
#include "support/opencode_run.h"
#include "support/peers.h"
#include "support/result_assert.h"
#include "support/scoped_env.h"
#include "support/test_dir.h"
#include "system/helpers.h"

#ifndef MORVELLAN_HEADLESS_BINARY
#error "MORVELLAN_HEADLESS_BINARY names the morvellan-headless executable"
#endif
#ifndef MORVELLAN_HELPER_BINARY
#error "MORVELLAN_HELPER_BINARY names the morvellan-helper executable"
#endif

namespace morvellan::shell::headless {
namespace {

namespace fs = std::filesystem;
namespace ms = morvellan_server;
using morvellan_test::command_line;
using morvellan_test::dump;
using morvellan_test::Emitted;
using morvellan_test::HeadlessClient;
using morvellan_test::Json;
using morvellan_test::proc_texts;
using morvellan_test::ScopedEnv;
using morvellan_test::test_marker;
using EnvChange = morvellan_server::system::process::EnvChange;

class HeadlessRealClaude : public ::testing::Test {
protected:
    void SetUp() override {
        MV_REQUIRE_PEER(cli, "claude");
        bin_ = fs::path(std::getenv("MORVELLAN_PEERS_DIR")) / "node_modules" / ".bin";
        fs::create_directories(dir_ / "tmp");
        fs::create_directories(project_);
        ASSERT_EQ(std::system(("git init -q '" + project_.string() + "'").c_str()), 0);
    }

    HeadlessClient& start() {
        const char* path = std::getenv("PATH");
        const std::string marker = test_marker();
        shell_.emplace(MORVELLAN_HEADLESS_BINARY,
                       std::vector<EnvChange>{
                           {"PATH", bin_.string() + ":" + (path ? path : "/usr/bin:/bin")},
                           {"TMPDIR", (dir_ / "tmp").string()},
                           {"ANTHROPIC_BASE_URL", model_.base_url()},
                           {"ANTHROPIC_API_KEY", "sk-stand-in"},
                           {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                           {"CLAUDE_CONFIG_DIR", std::nullopt},
                           {marker.substr(0, marker.find('=')), marker.substr(marker.find('=') + 1)},
                       });
        return *shell_;
    }

    bool turn_completed(const std::string& chat, std::size_t count) {
        return morvellan_test::wait_event(*shell_, chat, "turnCompleted", count);
    }
    std::vector<Emitted> emitted(const std::string& chat) { return morvellan_test::emitted(*shell_, chat); }
    // The CLI with the streamed input.
    std::vector<pid_t> agents() { return morvellan_test::agents_of(*shell_, "--input-format stream-json"); }

    void expect_nothing_left() {
        shell_.reset();
        morvellan_test::expect_nothing_marked_left();
    }

    morvellan_test::StandInInit init_;
    fs::path dir_ = morvellan_test::test_dir();
    fs::path project_ = dir_ / "project";
    fs::path bin_;
    morvellan_test::ModelStandin model_;
    std::optional<HeadlessClient> shell_;
};

TEST_F(HeadlessRealClaude, AToolTurnThenASecondMessageInTheSameAgentAndTheChatSurvivesARestart) {
    HeadlessClient& shell = start();
    const auto [project_id, id] =
        morvellan_test::add_project_chat(shell, project_, {{"agent", "claude"}, {"accessMode", "auto-accept-edits"}});
    ASSERT_FALSE(id.empty());

    const fs::path note = project_ / "note.txt";
    const Json first = shell.ok(
        "send_message",
        {{"threadId", id}, {"text", "WRITE: " + note.string()}, {"attachments", Json::array()}, {"queue", false}});
    ASSERT_TRUE(turn_completed(id, 1)) << dump(emitted(id)) << "\n" << shell.stderr_text();
    EXPECT_EQ(morvellan_test::read_file(note), "Written by the stand-in.\n") << dump(emitted(id));
    const std::vector<pid_t> agent = agents();
    ASSERT_EQ(agent.size(), 1u) << "the agent is not running after its turn";

    const Json second = shell.ok(
        "send_message", {{"threadId", id}, {"text", "say hello"}, {"attachments", Json::array()}, {"queue", false}});
    ASSERT_TRUE(turn_completed(id, 2)) << dump(emitted(id));
    EXPECT_EQ(agents(), agent) << "the second message went to another process";

    // The message that started the agent is in the stream; one written into the idle agent is
    // emitted only as the send's answer, ahead of the reply it gets.
    std::vector<Emitted> stream = emitted(id);
    ASSERT_EQ(stream.size(), 3u) << dump(stream);
    EXPECT_EQ(stream[0].id, first.value("id", ""));
    stream.insert(stream.begin() + 2, morvellan_test::emitted_of(second));
    ASSERT_EQ(stream.size(), 4u) << dump(stream);
    EXPECT_EQ(stream[0].role, "user");
    EXPECT_EQ(stream[0].text, "WRITE: " + note.string());
    EXPECT_EQ(stream[1].role, "assistant");
    EXPECT_EQ(stream[1].status, "complete");
    ASSERT_EQ(stream[1].tools.size(), 1u) << dump(stream);
    EXPECT_TRUE(stream[1].tools[0].starts_with("Write ")) << stream[1].tools[0];
    EXPECT_TRUE(stream[1].text.starts_with("Result: ")) << stream[1].text;
    EXPECT_EQ(stream[2].text, "say hello");
    EXPECT_EQ(stream[3].text, "Hello from the stand-in.");
    EXPECT_EQ(stream[3].status, "complete");

    shell.send("quit");
    ASSERT_TRUE(shell.wait_exit());
    EXPECT_EQ(shell.exit_status()->code, 0);
    expect_nothing_left();

    // A new shell on the same HOME lists the chat with every message as it was emitted.
    HeadlessClient& again = start();
    const Json listed = again.ok("list_threads");
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["id"], id);
    EXPECT_EQ(listed[0]["projectId"], project_id);
    const Json stored = again.ok("get_thread", {{"id", id}});
    morvellan_test::expect_stored_as_emitted(stored, stream);
    // The user's messages as the sends answered them, every member.
    EXPECT_EQ(stored["messages"][0], first);
    EXPECT_EQ(stored["messages"][2], second);
    again.send("quit");
    ASSERT_TRUE(again.wait_exit());
    expect_nothing_left();
}

// The project's files with their bytes, the git folder left out.
std::map<std::string, std::string> work_files(const fs::path& top) {
    std::map<std::string, std::string> files;
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename() == ".git") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file())
            files[it->path().lexically_relative(top).string()] = morvellan_test::read_file(it->path());
    }
    return files;
}

// A message sent and, on the very next line, a restore of the chat's earlier message: the restore
// is refused and the new turn runs to its end, or the restore goes first and the send is refused
// (or, when the restore ended before the send began, the send runs on the restored chat). No reply
// is lost, and a restore after the turn puts the files back as they were before the first message.
TEST_F(HeadlessRealClaude, ARestoreAndASendOnTheNextLineTakeTurns) {
    HeadlessClient& shell = start();
    const Json project = shell.ok("add_project", {{"path", project_.string()}});
    ASSERT_TRUE(project.contains("id")) << project.dump();
    const Json request = {{"agent", "claude"}, {"accessMode", "auto-accept-edits"}};
    constexpr int kRuns = 3;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE(run);
        const std::string id = morvellan_test::create_chat(shell, project["id"], request);
        ASSERT_FALSE(id.empty());
        const std::map<std::string, std::string> before = work_files(project_);
        auto send_line = [&](int call, const std::string& name) {
            const std::string text = "WRITE: " + (project_ / (name + std::to_string(run) + ".txt")).string();
            return Json{{"id", call},
                        {"cmd", "send_message"},
                        {"args", {{"threadId", id}, {"text", text}, {"attachments", Json::array()}, {"queue", false}}}}
                .dump();
        };
        const int base = 1000000 + run * 10000;
        shell.send(send_line(base, "one-"));
        const Json first = shell.answer(Json(base));
        ASSERT_TRUE(first.contains("ok")) << first.dump();
        ASSERT_TRUE(turn_completed(id, 1)) << dump(emitted(id)) << "\n" << shell.stderr_text();
        const std::string first_id = first["ok"].value("id", "");

        // Both are refused only while the first turn settles, just after its last event: then the
        // pair is sent again, as a client told to send again in a moment would.
        Json sent;
        Json restored;
        for (int call = base + 1;; call += 2) {
            shell.send(send_line(call, "two-"));
            shell.send(Json{
                {"id", call + 1}, {"cmd", "restore_checkpoint"}, {"args", {{"threadId", id}, {"messageId", first_id}}}}
                           .dump());
            sent = shell.answer(Json(call));
            restored = shell.answer(Json(call + 1));
            if (!restored.contains("ok")) {
                EXPECT_EQ(restored.value("error", ""), "Stop the running turn before restoring a checkpoint");
            }
            if (!sent.contains("ok")) {
                EXPECT_EQ(sent.value("error", ""), "This chat is still starting its turn; send again in a moment");
            }
            if (sent.contains("ok") || restored.contains("ok")) break;
            ASSERT_LT(call, base + 1 + 2 * 500) << sent.dump() << restored.dump();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (sent.contains("ok")) {
            ASSERT_TRUE(turn_completed(id, 2)) << dump(emitted(id));
        }

        // The sent message and its reply are kept whenever the send went through.
        const Json stored = shell.ok("get_thread", {{"id", id}});
        const std::size_t count = stored["messages"].size();
        if (!sent.contains("ok")) {
            EXPECT_EQ(count, 0u) << stored.dump();
        } else {
            ASSERT_EQ(count, restored.contains("ok") ? 2u : 4u) << stored.dump();
            EXPECT_EQ(stored["messages"][count - 2]["id"], sent["ok"]["id"]) << stored.dump();
            EXPECT_EQ(stored["messages"][count - 1].value("status", ""), "complete") << stored.dump();
            EXPECT_TRUE(stored["messages"][count - 1].value("text", "").starts_with("Result: ")) << stored.dump();
            EXPECT_EQ(morvellan_test::read_file(project_ / ("two-" + std::to_string(run) + ".txt")),
                      "Written by the stand-in.\n");
            // After the turn the chat's first message restores, here too. The turn settles just after
            // its last event, and a restore before that is refused as one during the turn.
            const Json restore_args = {{"threadId", id}, {"messageId", stored["messages"][0].value("id", "")}};
            Json again = shell.call("restore_checkpoint", restore_args);
            for (const auto give_up = std::chrono::steady_clock::now() + morvellan_test::kHangGuard;
                 again.value("error", "") == "Stop the running turn before restoring a checkpoint" &&
                 std::chrono::steady_clock::now() < give_up;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                again = shell.call("restore_checkpoint", restore_args);
            }
            EXPECT_TRUE(again.contains("ok")) << again.dump();
        }
        EXPECT_EQ(work_files(project_), before);
    }
    shell.send("quit");
    ASSERT_TRUE(shell.wait_exit());
    expect_nothing_left();
}

TEST_F(HeadlessRealClaude, ClaudeStartsWithItsSystemPromptAndPluginFolderAndItsVersionIsLoggedOnce) {
    HeadlessClient& shell = start();
    const auto [project_id, id] =
        morvellan_test::add_project_chat(shell, project_, {{"agent", "claude"}, {"accessMode", "auto-accept-edits"}});
    ASSERT_FALSE(id.empty());
    shell.ok("send_message",
             {{"threadId", id}, {"text", "say hello"}, {"attachments", Json::array()}, {"queue", false}});
    ASSERT_TRUE(turn_completed(id, 1)) << dump(emitted(id)) << "\n" << shell.stderr_text();
    const std::vector<pid_t> agent = agents();
    ASSERT_EQ(agent.size(), 1u);

    // The base arguments, then with the relay running the own MCP server through the proxy, the
    // system prompt, the plugin folder and the permission hook (the helper beside this headless
    // shell, started as "--permission-hook claude").
    const std::vector<std::string> args = proc_texts(agent[0], "cmdline");
    auto at = std::find(args.begin(), args.end(), "--permission-prompt-tool");
    ASSERT_NE(at, args.end()) << command_line(agent[0]);
    std::vector<std::string> tail(at + 2, args.end());
    ASSERT_EQ(tail.size(), 12u) << command_line(agent[0]);
    EXPECT_EQ(tail[0], "--mcp-config");
    const Json own = Json::parse(tail[1])["mcpServers"]["morvellan"];
    const std::string helper = fs::canonical(MORVELLAN_HELPER_BINARY).string();
    EXPECT_EQ(own["command"], helper) << tail[1];
    EXPECT_EQ(own["args"][0], "--mcp-proxy") << tail[1];
    EXPECT_EQ(own["args"][3], id) << tail[1];
    EXPECT_EQ(tail[2], "--allowedTools");
    EXPECT_EQ(tail[3], "mcp__morvellan__request_secret");
    tail.erase(tail.begin(), tail.begin() + 4);
    EXPECT_EQ(tail[0], "--system-prompt-snapshot");
    EXPECT_EQ(tail[1], "off");
    EXPECT_EQ(tail[2], "--append-system-prompt");
    EXPECT_TRUE(tail[3].starts_with("For any task with more than one step, keep a checklist with your TaskCreate"))
        << tail[3];
    EXPECT_EQ(tail[4], "--plugin-dir");
    EXPECT_EQ(fs::path(tail[5]), fs::path(std::getenv("XDG_CACHE_HOME")) / "morvellan" / "launch" / "claude");
    EXPECT_TRUE(fs::is_directory(fs::path(tail[5]) / "skills")) << tail[5];
    EXPECT_EQ(tail[6], "--settings");
    const Json settings = Json::parse(tail[7]);
    const std::string hook = settings["hooks"]["PreToolUse"][0]["hooks"][0]["command"];
    EXPECT_EQ(hook, "'" + helper + "' --permission-hook claude") << tail[7];

    const std::vector<std::string> env = proc_texts(agent[0], "environ");
    for (const char* var : {"ENABLE_CLAUDEAI_MCP_SERVERS=false", "CLAUDE_CODE_ENABLE_TODO_TOOLS=1"})
        EXPECT_NE(std::find(env.begin(), env.end(), var), env.end()) << var;
    // The hook finds the relay and the chat through its variable.
    const auto hook_var = std::find_if(
        env.begin(), env.end(), [](const std::string& e) { return e.starts_with("MORVELLAN_PERMISSION_HOOK="); });
    ASSERT_NE(hook_var, env.end());
    EXPECT_NE(hook_var->find("\"thread\":\"" + id + "\""), std::string::npos) << *hook_var;

    // A second chat's turn logs no second version line.
    const std::string other =
        morvellan_test::create_chat(shell, project_id, {{"agent", "claude"}, {"accessMode", "auto-accept-edits"}});
    shell.ok("send_message",
             {{"threadId", other}, {"text", "say hello"}, {"attachments", Json::array()}, {"queue", false}});
    ASSERT_TRUE(turn_completed(other, 1)) << shell.stderr_text();
    const fs::path logs = fs::path(std::getenv("XDG_DATA_HOME"));
    auto version_lines = [&] {
        std::size_t lines = 0;
        for (const auto& file : fs::recursive_directory_iterator(logs)) {
            if (file.path().filename() != "agent-claude.log") continue;
            const std::string text = morvellan_test::read_file(file.path());
            for (std::size_t at = text.find("Claude 2.1."); at != std::string::npos;
                 at = text.find("Claude 2.1.", at + 1))
                ++lines;
        }
        return lines;
    };
    // The version run is a thread of its own: poll its log with a hang guard.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (version_lines() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GT(version_lines(), 0u);
    shell.send("quit");
    ASSERT_TRUE(shell.wait_exit());
    EXPECT_EQ(version_lines(), 1u);
    expect_nothing_left();
}

// The same CLI in a chat whose Bash call the rules ask about.
class HeadlessApproval : public HeadlessRealClaude {
protected:
    void TearDown() override {
        if (!shell_) return;
        shell_->send("quit");
        EXPECT_TRUE(shell_->wait_exit());
        expect_nothing_left();
    }
    // The chat's agent events of one type, in order.
    std::vector<Json> events_of(const std::string& chat, const std::string& type) {
        std::vector<Json> found;
        for (const Json& payload : shell_->events())
            if (payload.value("threadId", "") == chat && payload["event"].value("type", "") == type)
                found.push_back(payload["event"]);
        return found;
    }
};

TEST_F(HeadlessApproval, AnAskedBashCallRunsAfterYes) {
    HeadlessClient& shell = start();
    const Json rule = {{"id", "ask-echo"}, {"kind", "command"}, {"pattern", "echo"}, {"effect", "ask"}};
    morvellan_test::save_only_rule(shell, rule);
    const std::string id =
        morvellan_test::add_project_chat(shell, project_, {{"agent", "claude"}, {"accessMode", "supervised"}}).id;
    ASSERT_FALSE(id.empty());
    const fs::path made = project_ / "made.txt";
    shell.ok("send_message", {{"threadId", id},
                              {"text", "BASH: echo approved > " + made.string()},
                              {"attachments", Json::array()},
                              {"queue", false}});
    ASSERT_TRUE(morvellan_test::wait_event(shell, id, "approvalRequested", 1))
        << dump(morvellan_test::emitted(shell, id)) << "\n"
        << shell.stderr_text();
    const Json asked = events_of(id, "approvalRequested").at(0);
    EXPECT_EQ(asked["approval"]["status"], "pending") << asked.dump();
    EXPECT_EQ(asked["approval"]["kind"], "command") << asked.dump();
    EXPECT_FALSE(fs::exists(made)) << "the call ran before the answer";

    const Json answered = shell.call("respond_approval", {{"threadId", id},
                                                          {"approvalId", asked["approval"]["id"]},
                                                          {"allow", true},
                                                          {"answers", nullptr},
                                                          {"rule", nullptr}});
    EXPECT_EQ(answered["ok"], nullptr) << answered.dump();
    ASSERT_TRUE(morvellan_test::wait_event(shell, id, "turnCompleted", 1)) << shell.stderr_text();
    EXPECT_EQ(morvellan_test::read_file(made), "approved\n");
    const auto resolved = events_of(id, "approvalResolved");
    ASSERT_EQ(resolved.size(), 1u);
    EXPECT_EQ(resolved[0]["approvalId"], asked["approval"]["id"]);
    EXPECT_EQ(resolved[0]["allowed"], true);
    EXPECT_EQ(events_of(id, "approvalRequested").size(), 1u) << "no second card for the same call";
}

// The watched project's changes reach the running reply: a file the agent's Bash call writes, which
// the CLI's own events never name, comes as a fileTouched of that reply.
TEST_F(HeadlessApproval, AFileABashCallWritesInTheWatchedProjectIsTouchedByItsReply) {
    HeadlessClient& shell = start();
    morvellan_test::save_only_rule(shell,
                                   {{"id", "ask-echo"}, {"kind", "command"}, {"pattern", "echo"}, {"effect", "ask"}});
    const auto [project_id, id] =
        morvellan_test::add_project_chat(shell, project_, {{"agent", "claude"}, {"accessMode", "supervised"}});
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(shell.ok("watch_project", {{"projectId", project_id}}), Json(nullptr));
    // The command outlasts the batch's settling, so the reply is still streaming when it is handed over.
    shell.ok("send_message", {{"threadId", id},
                              {"text", "BASH: echo touched > " + (project_ / "made.txt").string() + " && sleep 3"},
                              {"attachments", Json::array()},
                              {"queue", false}});
    ASSERT_TRUE(morvellan_test::wait_event(shell, id, "approvalRequested", 1)) << shell.stderr_text();
    const Json asked = events_of(id, "approvalRequested").at(0);
    EXPECT_EQ(shell.call("respond_approval", {{"threadId", id},
                                              {"approvalId", asked["approval"]["id"]},
                                              {"allow", true},
                                              {"answers", nullptr},
                                              {"rule", nullptr}})["ok"],
              nullptr);
    ASSERT_TRUE(morvellan_test::wait_event(shell, id, "turnCompleted", 1)) << shell.stderr_text();
    const std::vector<Emitted> stream = morvellan_test::emitted(shell, id);
    ASSERT_EQ(stream.size(), 2u) << dump(stream);
    // While the command still runs, before the tool's end (the turn's end names the file again).
    std::vector<std::string> order;
    for (const Json& payload : shell.events()) {
        if (payload.value("threadId", "") != id) continue;
        const Json& event = payload["event"];
        const std::string type = event.value("type", "");
        if (type == "toolFinished") order.push_back(type);
        if (type == "fileTouched" && event["path"] == "made.txt") {
            EXPECT_EQ(event["messageId"], stream[1].id);
            order.push_back(type);
        }
    }
    ASSERT_GE(order.size(), 2u);
    EXPECT_EQ(order[0], "fileTouched") << dump(stream);
    // The watch saw it too, with git's view of the project.
    const auto changed = shell.wait_line([&](const Json& line) {
        if (line.value("event", "") != "project-changed") return false;
        for (const Json& path : line["payload"]["paths"])
            if (path == "made.txt") return true;
        return false;
    });
    ASSERT_TRUE(changed);
    EXPECT_EQ((*changed)["payload"]["projectId"], project_id);
}

// No: the call never runs and the agent hears the person's refusal; an id that names no waiting
// approval is refused by the answer path.
TEST_F(HeadlessApproval, ADeniedBashCallDoesNotRunAndAnUnknownIdIsRefused) {
    HeadlessClient& shell = start();
    morvellan_test::save_only_rule(shell,
                                   {{"id", "ask-echo"}, {"kind", "command"}, {"pattern", "echo"}, {"effect", "ask"}});
    const std::string id =
        morvellan_test::add_project_chat(shell, project_, {{"agent", "claude"}, {"accessMode", "supervised"}}).id;
    ASSERT_FALSE(id.empty());
    const fs::path made = project_ / "denied.txt";
    shell.ok("send_message", {{"threadId", id},
                              {"text", "BASH: echo denied > " + made.string()},
                              {"attachments", Json::array()},
                              {"queue", false}});
    ASSERT_TRUE(morvellan_test::wait_event(shell, id, "approvalRequested", 1)) << shell.stderr_text();
    const Json asked = events_of(id, "approvalRequested").at(0);

    // Neither `answers` nor `rule` given: the frame hands on an empty set and no rule.
    const Json unknown = shell.call("respond_approval", {{"threadId", id}, {"approvalId", "no-such"}, {"allow", true}});
    ASSERT_TRUE(unknown.contains("error")) << unknown.dump();
    EXPECT_FALSE(unknown["error"].get<std::string>().empty());
    EXPECT_FALSE(fs::exists(made));

    const Json answered =
        shell.call("respond_approval", {{"threadId", id}, {"approvalId", asked["approval"]["id"]}, {"allow", false}});
    EXPECT_EQ(answered["ok"], nullptr) << answered.dump();
    ASSERT_TRUE(morvellan_test::wait_event(shell, id, "turnCompleted", 1)) << shell.stderr_text();
    EXPECT_FALSE(fs::exists(made)) << "a denied call ran";
    const auto resolved = events_of(id, "approvalResolved");
    ASSERT_EQ(resolved.size(), 1u);
    EXPECT_EQ(resolved[0]["allowed"], false);
    // Supervised, the call is asked through the permission hook, whose refusal is this text (the
    // control-request path's would be "The user denied this action.").
    EXPECT_NE(Json(shell.lines()).dump().find(morvellan_server::orchestration::approvals::hooks::kUserDeclined),
              std::string::npos)
        << dump(morvellan_test::emitted(shell, id));
}

// A session held by the CLI before the shell starts, imported through a server on the shell's
// folders: the shell lists it in its folder's project with its session and full access, and a
// message resumes it.
TEST_F(HeadlessRealClaude, AnImportedSessionAnswersWithItsEarlierTurnsResumed) {
    std::string session;
    {
        ScopedEnv no_config("CLAUDE_CONFIG_DIR", std::nullopt);
        morvellan_test::RealClaude claude(bin_ / "claude", project_);
        ASSERT_NO_FATAL_FAILURE(claude.run("hello there"));
        session = claude.session;
    }
    MV_ASSERT_OK_AND_ASSIGN(const std::uint32_t added,
                            morvellan_test::import_on_default_folders({ms::types::ImportSource::Claude}));
    ASSERT_EQ(added, 1U);

    HeadlessClient& shell = start();
    const Json chat = morvellan_test::only_chat(shell);
    ASSERT_TRUE(chat.is_object());
    const std::string id = chat["id"];
    EXPECT_EQ(chat["sessionId"], session) << chat.dump();
    EXPECT_EQ(chat["accessMode"], "full-access") << chat.dump();
    // Adding the folder again gives the project it already has.
    const Json project = shell.ok("add_project", {{"path", project_.string()}});
    EXPECT_EQ(project["path"], fs::canonical(project_).string()) << project.dump();
    EXPECT_EQ(chat["projectId"], project["id"]) << project.dump();

    // As root the CLI refuses to skip its permission prompts; the resume is the same in this mode.
    if (::geteuid() == 0) shell.ok("set_thread_access_mode", {{"id", id}, {"mode", "auto-accept-edits"}});
    shell.ok("send_message",
             {{"threadId", id}, {"text", "say hello again"}, {"attachments", Json::array()}, {"queue", false}});
    ASSERT_TRUE(turn_completed(id, 1)) << dump(emitted(id)) << "\n" << shell.stderr_text();
    // The request that answered it carries the imported turn and its answer before the new text.
    bool resumed = false;
    for (const auto& seen : model_.seen()) {
        if (seen.user_text == "say hello again") resumed = seen.messages >= 3;
    }
    EXPECT_TRUE(resumed) << dump(emitted(id)) << "\n" << shell.stderr_text();
    shell.send("quit");
    ASSERT_TRUE(shell.wait_exit());
    expect_nothing_left();
}

// A session the pinned OpenCode held (against the chat-completions stand-in) before the shell starts,
// imported for the default agent Claude: the chat carries the transcript, and its first turn with
// the real CLI sends it and clears the flag.
TEST_F(HeadlessRealClaude, AnImportedOpenCodeSessionSendsItsTranscriptOnTheFirstTurn) {
    MV_REQUIRE_PEER(opencode, "opencode");
    {
        morvellan_test::ChatCompletionsStandin service, titles;
        morvellan_test::write_opencode_config(service.base_url(), titles.base_url());
        ASSERT_NO_FATAL_FAILURE(
            morvellan_test::run_opencode(opencode, project_, {"run", "Remember the word tangerine."}, dir_ / "tmp"));
    }
    MV_ASSERT_OK_AND_ASSIGN(const std::uint32_t added,
                            morvellan_test::import_on_default_folders({ms::types::ImportSource::OpenCode}));
    ASSERT_EQ(added, 1U);

    HeadlessClient& shell = start();
    const Json chat = morvellan_test::only_chat(shell);
    ASSERT_TRUE(chat.is_object());
    const std::string id = chat["id"];
    EXPECT_EQ(chat["agent"], "claude") << chat.dump();
    EXPECT_TRUE(chat.value("importedFrom", "").starts_with("ses_")) << chat.dump();
    EXPECT_EQ(chat.value("contextPending", false), true) << chat.dump();
    EXPECT_FALSE(chat.contains("sessionId") && chat["sessionId"].is_string()) << chat.dump();
    ASSERT_GE(chat["messages"].size(), 2u) << chat.dump();
    // `opencode run` stores a message of several words in quotes.
    EXPECT_EQ(chat["messages"][0].value("text", ""), "\"Remember the word tangerine.\"");

    if (::geteuid() == 0) shell.ok("set_thread_access_mode", {{"id", id}, {"mode", "auto-accept-edits"}});
    shell.ok("send_message",
             {{"threadId", id}, {"text", "Which word?"}, {"attachments", Json::array()}, {"queue", false}});
    ASSERT_TRUE(turn_completed(id, 1)) << dump(emitted(id)) << "\n" << shell.stderr_text();
    bool carried = false;
    for (const auto& seen : model_.seen()) {
        const bool asked = seen.user_text.find("Which word?") != std::string::npos;
        const bool earlier = (seen.user_text + seen.system).find("tangerine") != std::string::npos;
        carried = carried || (asked && earlier);
    }
    EXPECT_TRUE(carried) << "the first turn carries no transcript";
    const Json after = shell.ok("get_thread", {{"id", id}});
    EXPECT_EQ(after.value("contextPending", true), false) << after.dump();
}

// set_thread_model on a chat that has talked: the same kind with another model ends the live CLI,
// and the next message starts one that asks for that model; another kind is refused.
using ChatCommandsRealClaude = HeadlessRealClaude;

TEST_F(ChatCommandsRealClaude, ANewModelOfTheSameKindRestartsTheAgentWithIt) {
    HeadlessClient& shell = start();
    const auto [project_id, id] =
        morvellan_test::add_project_chat(shell, project_, {{"agent", "claude"}, {"accessMode", "auto"}});
    ASSERT_FALSE(id.empty());
    const Json send = {{"threadId", id}, {"text", "say hello"}, {"attachments", Json::array()}, {"queue", false}};
    shell.ok("send_message", send);
    ASSERT_TRUE(turn_completed(id, 1)) << dump(emitted(id)) << "\n" << shell.stderr_text();
    const std::vector<pid_t> first = agents();
    ASSERT_EQ(first.size(), 1u);

    const Json other = shell.call("set_thread_model", {{"id", id}, {"agent", "codex"}, {"model", nullptr}});
    EXPECT_EQ(other.value("error", ""), "The agent can't change after the conversation has started") << other.dump();
    EXPECT_EQ(agents(), first);

    EXPECT_EQ(shell.ok("set_thread_model", {{"id", id}, {"agent", "claude"}, {"model", "claude-stand-in-2"}}), nullptr);
    // The CLI's end gives no event: polled, with a hang guard.
    for (const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !agents().empty() && std::chrono::steady_clock::now() < guard;)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(agents(), std::vector<pid_t>{});

    shell.ok("send_message", send);
    ASSERT_TRUE(turn_completed(id, 2)) << dump(emitted(id)) << "\n" << shell.stderr_text();
    const std::vector<pid_t> second = agents();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second, first);
    EXPECT_NE(command_line(second[0]).find("claude-stand-in-2"), std::string::npos) << command_line(second[0]);
    const auto seen = model_.seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().model, "claude-stand-in-2");
    shell.send("quit");
    ASSERT_TRUE(shell.wait_exit());
    expect_nothing_left();
}

}  // namespace
}  // namespace morvellan::shell::headless
