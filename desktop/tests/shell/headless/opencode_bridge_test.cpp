// An OpenCode chat whose configured CLI is the OpenCode server stand-in (it says it is version
// 2.0.0), so its turns run through the bridge helper of the headless shell itself.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/value.h"
#include "shell/headless/chat_stream.h"
#include "shell/headless/client.h"
#include "support/test_dir.h"
#include "system/helpers.h"

#ifndef MORVELLAN_HEADLESS_BINARY
#error "MORVELLAN_HEADLESS_BINARY names the morvellan-headless executable"
#endif
#ifndef MORVELLAN_TEST_OPENCODE_STANDIN
#error "MORVELLAN_TEST_OPENCODE_STANDIN names the OpenCode server stand-in"
#endif

namespace morvellan::shell::headless {
namespace {

namespace fs = std::filesystem;
using morvellan_test::HeadlessClient;
using morvellan_test::Json;
using morvellan_test::test_marker;
using EnvChange = morvellan_server::system::process::EnvChange;

Json event(const std::string& type, Json data = Json::object()) {
    data["sessionID"] = "$SESSION";
    return {{"type", type}, {"data", std::move(data)}};
}

TEST(HeadlessOpenCodeBridge, ATextTurnAndASteerToTheirEnd) {
    morvellan_test::StandInInit init;
    const fs::path dir = morvellan_test::test_dir();
    const fs::path project = dir / "project";
    fs::create_directories(project);
    // The first execution goes on until the steer has reached the server; the steer's own
    // execution follows it.
    const Json first = Json::array({event("session.execution.started"),
                                    event("session.text.delta", {{"delta", "Hello."}}),
                                    {{"await", "/prompt"}, {"count", 2}},
                                    event("session.execution.ended")});
    const Json steered = Json::array({{{"await", "session.execution.ended"}},
                                      event("session.inbox.delivered", {{"inboxID", "$MESSAGE"}}),
                                      event("session.text.delta", {{"delta", " And more."}}),
                                      event("session.execution.ended")});
    morvellan_test::write_file(
        dir / "script.json", Json{{"prompts", {first, steered}}, {"record", (dir / "requests.jsonl").string()}}.dump());

    const std::string marker = test_marker();
    std::optional<HeadlessClient> client;
    client.emplace(MORVELLAN_HEADLESS_BINARY,
                   std::vector<EnvChange>{
                       {"MORVELLAN_OPENCODE_SCRIPT", (dir / "script.json").string()},
                       {marker.substr(0, marker.find('=')), marker.substr(marker.find('=') + 1)},
                   });
    HeadlessClient& shell = *client;
    EXPECT_EQ(
        shell.ok("save_settings", {{"settings", {{"agentPaths", {{"opencode", MORVELLAN_TEST_OPENCODE_STANDIN}}}}}}),
        nullptr);
    const std::string id =
        morvellan_test::add_project_chat(shell, project, {{"agent", "opencode"}, {"accessMode", "auto"}}).id;
    ASSERT_FALSE(id.empty());
    const auto agent_event = [&](const std::string& type) {
        return shell.wait_line([&](const Json& line) {
            if (!line.is_object() || line.value("event", "") != "agent-event") return false;
            const Json& payload = line["payload"];
            return payload.value("threadId", "") == id && payload["event"].value("type", "") == type;
        });
    };
    shell.ok("send_message", {{"threadId", id}, {"text", "hello"}, {"attachments", Json::array()}, {"queue", false}});
    ASSERT_TRUE(agent_event("textDelta")) << shell.stderr_text();
    const Json steer = shell.ok(
        "send_message", {{"threadId", id}, {"text", "and more"}, {"attachments", Json::array()}, {"queue", false}});
    EXPECT_EQ(steer.value("steer", false), true) << steer.dump();
    // The turn is over once the steer's answer has come and the chat's last event ends it (the
    // reply may be split where the steer went in).
    const auto text_of = [&](const std::vector<Json>& lines) {
        std::string text;
        std::string last;
        for (const Json& line : lines) {
            if (!line.is_object() || line.value("event", "") != "agent-event") continue;
            const Json& payload = line["payload"];
            if (payload.value("threadId", "") != id) continue;
            last = payload["event"].value("type", "");
            if (last == "textDelta") text += payload["event"].value("text", "");
        }
        return last == "turnCompleted" ? text : "(running) " + text;
    };
    std::string text;
    const bool ended = shell.wait_for([&](const std::vector<Json>& lines) {
        text = text_of(lines);
        return text == "Hello. And more.";
    });
    EXPECT_TRUE(ended) << text;
    const auto completed = agent_event("turnCompleted");
    ASSERT_TRUE(completed);
    EXPECT_EQ((*completed)["payload"]["event"].value("status", ""), "complete") << completed->dump();
    // The chat keeps the session the bridge announced.
    EXPECT_EQ(shell.ok("get_thread", {{"id", id}}).value("sessionId", ""), "ses_1");
    // The steer reached the stand-in as the session's second prompt.
    const std::string requests = morvellan_test::read_file(dir / "requests.jsonl");
    EXPECT_NE(requests.find(R"("text":"and more")"), std::string::npos) << requests;

    shell.send("quit");
    ASSERT_TRUE(shell.wait_exit());
    EXPECT_EQ(shell.exit_status()->code, 0);
    client.reset();
    morvellan_test::expect_nothing_marked_left();
}

}  // namespace
}  // namespace morvellan::shell::headless
