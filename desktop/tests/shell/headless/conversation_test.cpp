// The conversation commands through the headless shell with the scripted agent: what the bodies
// hand the server and answer, what they log, and messages that survive a crash of the shell.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "json/value.h"
#include "shell/headless/chat_stream.h"
#include "shell/headless/client.h"
#include "support/read_file.h"
#include "support/test_dir.h"
#include "system/helpers.h"
#include "system/host/path.h"

#ifndef MORVELLAN_TEST_HEADLESS_AGENT
#error "MORVELLAN_TEST_HEADLESS_AGENT names the headless shell built with the test agent layer"
#endif

namespace morvellan::shell::headless {
namespace {

namespace fs = std::filesystem;
using morvellan_test::HeadlessClient;
using morvellan_test::Json;

class HeadlessConversation : public ::testing::Test {
protected:
    // Each turn start takes the next step list.
    HeadlessClient& start(const std::vector<std::vector<std::string>>& scripts) {
        const fs::path file = morvellan_test::test_dir() / "scripts.json";
        morvellan_test::write_file(file, Json(scripts).dump());
        shell_.reset();
        shell_.emplace(MORVELLAN_TEST_HEADLESS_AGENT, std::vector<morvellan_server::system::process::EnvChange>{
                                                          {"MORVELLAN_TEST_AGENT_SCRIPTS", file.string()},
                                                          {"MORVELLAN_TEST_START_GATE", gate().string()}});
        return *shell_;
    }
    std::string new_chat() {
        const Json chat = shell_->ok(
            "create_thread", {{"request", {{"agent", "claude"}, {"accessMode", "supervised"}, {"planMode", false}}}});
        return chat.value("id", "");
    }
    static Json send_args(const std::string& chat, std::string text, bool queue = false) {
        return {{"threadId", chat}, {"text", std::move(text)}, {"attachments", Json::array()}, {"queue", queue}};
    }
    void quit() {
        shell_->send("quit");
        ASSERT_TRUE(shell_->wait_exit());
        EXPECT_EQ(shell_->exit_status()->code, 0);
    }
    // Every regular file under HOME that holds `needle`.
    // A turn whose prompt holds "[gated]" is held in its start until this file exists.
    static fs::path gate() { return morvellan_test::test_dir() / "gate"; }
    static std::vector<std::string> files_holding(const std::string& needle) {
        std::vector<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(std::getenv("HOME"))) {
            if (!entry.is_regular_file() || entry.is_symlink()) continue;
            if (morvellan_test::read_file(entry.path()).find(needle) != std::string::npos)
                found.push_back(entry.path().string());
        }
        return found;
    }

    morvellan_test::StandInInit init_;
    std::optional<HeadlessClient> shell_;
};

// A call is logged by its name only: none of answer_secret's arguments reaches a log file or the
// shell's standard error.
TEST_F(HeadlessConversation, AnswerSecretLogsItsNameOnly) {
    HeadlessClient& shell = start({});
    const std::string chat = new_chat();
    const std::string approval = "approval-canary-5c1e";
    const std::string secret = "secret-canary-77ab";
    for (const Json& secret_arg : {Json(secret), Json(nullptr), Json("")}) {
        Json args{{"threadId", chat}, {"approvalId", approval}};
        if (!secret_arg.is_null()) args["secret"] = secret_arg;
        EXPECT_EQ(shell.call("answer_secret", args)["error"], "This request is no longer waiting for an answer");
    }
    quit();
    EXPECT_EQ(files_holding(approval), std::vector<std::string>{});
    EXPECT_EQ(files_holding(secret), std::vector<std::string>{});
    EXPECT_EQ(shell.stderr_text().find(approval), std::string::npos);
    EXPECT_EQ(shell.stderr_text().find(chat), std::string::npos);
}

// A text far larger than expected reaches the agent whole and is stored whole; a lone surrogate
// is recorded or refused, and the shell goes on.
TEST_F(HeadlessConversation, AHugeTextReachesTheAgentWholeAndSurvivesARestart) {
    const fs::path seen = morvellan_test::test_dir() / "seen.jsonl";
    HeadlessClient& shell = start({{"save " + seen.string(), "exit 0"}});
    const std::string chat = new_chat();
    std::string huge(5u << 20, 'a');
    huge += "-end";
    const Json sent = shell.ok("send_message", send_args(chat, huge));
    EXPECT_EQ(sent.value("text", "").size(), huge.size());
    ASSERT_TRUE(shell.wait_line([&](const Json& line) {
        return line.value("event", "") == "agent-event" && line["payload"].value("threadId", "") == chat &&
               line["payload"]["event"].value("type", "") == "turnCompleted";
    }));
    const auto got = morvellan_server::json::parse(morvellan_test::read_file(seen));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ((*got)["text"], huge) << "the agent's first input";

    shell.send(R"({"id": "s", "cmd": "send_message", "args": {"threadId": ")" + chat +
               R"(", "text": "\ud800", "attachments": [], "queue": true}})");
    // Recorded, or refused by the shell's reader as not a call.
    const auto surrogate = shell.wait_line([](const Json& line) {
        return line.value("id", Json()) == "s" ||
               (line.contains("id") && line["id"].is_null() && line.value("error", "").starts_with("Not a call: "));
    });
    ASSERT_TRUE(surrogate);
    EXPECT_TRUE(shell.call("get_thread", {{"id", chat}}).contains("ok")) << "the shell goes on";
    quit();

    HeadlessClient& again = start({});
    const Json stored = again.ok("get_thread", {{"id", chat}});
    ASSERT_GE(stored["messages"].size(), 1u);
    EXPECT_EQ(stored["messages"][0]["text"], huge);
}

// SIGKILL at a random moment during 50 sends: every message the shell answered is stored whole.
TEST_F(HeadlessConversation, AKillDuringFiftySendsKeepsEveryAnsweredMessage) {
    HeadlessClient& shell = start({});
    std::vector<std::string> chats;
    for (int i = 0; i < 5; ++i) chats.push_back(new_chat());
    constexpr int kSends = 50;
    std::random_device seed;
    const int kill_after = std::uniform_int_distribution<int>(0, kSends - 1)(seed);
    for (int i = 0; i < kSends; ++i) {
        shell.send(Json{{"id", "m" + std::to_string(i)},
                        {"cmd", "send_message"},
                        {"args", send_args(chats[i % chats.size()], "message " + std::to_string(i) + " whole", true)}}
                       .dump());
    }
    ASSERT_TRUE(shell.wait_for([&](const std::vector<Json>& lines) {
        int answered = 0;
        for (const Json& line : lines) answered += line.contains("id") && line["id"].is_string();
        return answered >= kill_after;
    }));
    shell.kill();
    ASSERT_TRUE(shell.wait_exit());
    std::map<std::string, std::string> answered;  // message id -> text
    for (const Json& line : shell.lines()) {
        if (line.contains("id") && line["id"].is_string() && line.contains("ok"))
            answered[line["ok"]["id"]] = line["ok"]["text"];
    }

    HeadlessClient& again = start({});
    std::map<std::string, std::string> stored;
    for (const std::string& chat : chats) {
        const Json thread = again.ok("get_thread", {{"id", chat}});
        for (const Json& m : thread["messages"]) {
            if (m.value("role", "") == "user") stored[m["id"]] = m["text"];
        }
    }
    for (const auto& [id, text] : answered) {
        ASSERT_TRUE(stored.contains(id)) << id << " answered after " << kill_after << " but not stored";
        EXPECT_EQ(stored[id], text);
    }
}

// One chat's turn held in its start while another chat's send goes through; then the queue of a
// running reply: queued, edited (an image that cannot be read refused), steered and resumed.
TEST_F(HeadlessConversation, SendsDuringAStartAndAReplyAndTheQueuedMessage) {
    HeadlessClient& shell = start({{"echo-input", "hang"}, {"echo-input", "hang"}});
    const std::string a = new_chat();
    const std::string b = new_chat();
    auto event_of = [&](const std::string& chat, const std::string& type) {
        return shell.wait_line([&](const Json& line) {
            return line.value("event", "") == "agent-event" && line["payload"].value("threadId", "") == chat &&
                   line["payload"]["event"].value("type", "") == type;
        });
    };
    shell.send(Json{{"id", "a"}, {"cmd", "send_message"}, {"args", send_args(a, "first [gated]")}}.dump());
    // The user's message is recorded once the start is claimed, so the chat is starting now.
    ASSERT_TRUE(event_of(a, "messageStarted"));
    EXPECT_EQ(shell.call("send_message", send_args(a, "too soon"))["error"],
              "This chat is still starting its turn; send again in a moment");
    EXPECT_EQ(shell.ok("send_message", send_args(b, "other chat"))["text"], "other chat");
    for (const Json& line : shell.lines()) EXPECT_NE(line.value("id", Json()), "a") << "A answered before B";
    morvellan_test::write_file(gate(), "");
    EXPECT_EQ(shell.answer(Json("a"))["ok"]["text"], "first [gated]");
    ASSERT_TRUE(shell.wait_line([&](const Json& line) {
        return line.value("event", "") == "agent-event" && line["payload"].value("threadId", "") == a &&
               line["payload"]["event"].value("text", "") == "first [gated]";
    }));
    std::vector<std::string> texts;
    const Json first_thread = shell.ok("get_thread", {{"id", a}});
    for (const Json& m : first_thread["messages"]) texts.push_back(m.value("text", ""));
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "too soon"), 0) << "the refused send recorded nothing";

    // During the reply, `queue` true waits in the queue.
    const Json queued = shell.ok("send_message", send_args(a, "later", true));
    EXPECT_EQ(queued["queued"], true) << queued.dump();
    const std::string id = queued["id"];
    EXPECT_EQ(shell.call("resume_queued", {{"threadId", a}})["error"], "This turn is already running");

    const fs::path folder = morvellan_test::test_dir() / "x.png";
    fs::create_directories(folder);
    const fs::path dangling = morvellan_test::test_dir() / "gone.png";
    fs::create_symlink(morvellan_test::test_dir() / "nowhere.png", dangling);
    for (const fs::path& bad : {folder, dangling}) {
        const Json refused = shell.call(
            "edit_queued",
            {{"threadId", a},
             {"messageId", id},
             {"text", "never"},
             {"attachments", Json::array({{{"kind", "image"}, {"path", bad.string()}, {"name", "x.png"}}})}});
        EXPECT_TRUE(refused.contains("error") && !refused["error"].get<std::string>().empty())
            << bad << ": " << refused.dump();
    }
    const fs::path note = morvellan_test::test_dir() / "note.txt";
    morvellan_test::write_file(note, "n");
    EXPECT_EQ(
        shell.ok("edit_queued",
                 {{"threadId", a},
                  {"messageId", id},
                  {"text", "edited"},
                  {"attachments", Json::array({{{"kind", "file"}, {"path", note.string()}, {"name", "note.txt"}}})}}),
        nullptr);
    ASSERT_TRUE(event_of(a, "messageEdited"));
    Json stored;
    const Json edited_thread = shell.ok("get_thread", {{"id", a}});
    for (const Json& m : edited_thread["messages"]) {
        if (m["id"] == id) stored = m;
    }
    EXPECT_EQ(stored["text"], "edited");
    EXPECT_EQ(stored["attachments"].size(), 1u) << stored.dump();

    const Json steered = shell.call("steer_queued", {{"threadId", a}, {"messageId", id}});
    EXPECT_EQ(steered.value("ok", Json("not null")), nullptr) << steered.dump();
    ASSERT_TRUE(event_of(a, "messageSteered"));
    EXPECT_EQ(shell.call("steer_queued", {{"threadId", a}, {"messageId", "no-such"}})["error"], "Message not found");
    EXPECT_EQ(shell.ok("cancel_turn", {{"threadId", a}}), nullptr);
    EXPECT_EQ(shell.ok("cancel_turn", {{"threadId", b}}), nullptr);
}

// run_checks answers before its check has run; the same reply is refused while it runs, another
// reply is not. The check waits for a file the test writes, so no time is assumed.
TEST_F(HeadlessConversation, RunChecksAnswersAtOnceAndRefusesTheSameReplyWhileItRuns) {
    if (!morvellan_server::system::host::find_on_path("make")) GTEST_SKIP() << "make is not installed";
    const fs::path project = morvellan_test::test_dir() / "project";
    fs::create_directories(project);
    morvellan_test::write_file(project / "Makefile",
                               "check:\n\twhile [ ! -e go ]; do sleep 0.05; done; echo ran >> marker\n");
    HeadlessClient& shell = start({{"echo-input", "exit 0"}, {"echo-input", "exit 0"}});
    const std::string chat =
        morvellan_test::add_project_chat(shell, project, {{"agent", "claude"}, {"accessMode", "supervised"}}).id;
    ASSERT_FALSE(chat.empty());
    std::vector<std::string> replies;
    for (int turn = 1; turn <= 2; ++turn) {
        shell.ok("send_message", send_args(chat, "turn " + std::to_string(turn)));
        ASSERT_TRUE(morvellan_test::wait_event(shell, chat, "turnCompleted", turn));
    }
    for (const Json& payload : shell.events()) {
        if (payload.value("threadId", "") == chat && payload["event"].value("type", "") == "turnCompleted")
            replies.push_back(payload["event"]["messageId"]);
    }
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(shell.call("run_checks", {{"threadId", chat}, {"messageId", replies[0]}})["ok"], nullptr);
    EXPECT_FALSE(fs::exists(project / "marker")) << "answered before the check ran";
    EXPECT_EQ(shell.call("run_checks", {{"threadId", chat}, {"messageId", replies[0]}})["error"],
              "The checks are still running for this reply.");
    EXPECT_EQ(shell.call("run_checks", {{"threadId", chat}, {"messageId", replies[1]}})["ok"], nullptr);
    morvellan_test::write_file(project / "go", "");
    // Each run records its running state and then its outcome.
    ASSERT_TRUE(morvellan_test::wait_event(shell, chat, "checksRecorded", 4));
    EXPECT_EQ(morvellan_test::read_file(project / "marker"), "ran\nran\n") << "both checks ran";
}

}  // namespace
}  // namespace morvellan::shell::headless
