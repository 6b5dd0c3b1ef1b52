// A secret request end to end through morvellan-headless: the chat's agent keeps its turn running,
// the test itself asks for the secret as the MCP SDK client through "--mcp-proxy" bound to the
// chat, answers the card with answer_secret, and the agent's result names the file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "provider/mcp/relay/sdk_client.h"
#include "shell/headless/client.h"
#include "support/peers.h"
#include "support/read_file.h"
#include "support/test_dir.h"

#ifndef MORVELLAN_TEST_HEADLESS_AGENT
#error "MORVELLAN_TEST_HEADLESS_AGENT names the headless shell with the scripted agent"
#endif

namespace morvellan::shell::headless {
namespace {

namespace fs = std::filesystem;
using morvellan_test::HeadlessClient;
using morvellan_test::Json;

TEST(HeadlessSecret, TheAgentsRequestIsAnsweredWithTheFilePath) {
    MV_REQUIRE_PEER(everything, "mcp-server-everything");
    constexpr std::string_view kSecret = "tok-canary-98ad";
    const fs::path scripts = morvellan_test::test_dir() / "scripts.json";
    morvellan_test::write_file(scripts, Json::array({Json::array({"hang"})}).dump());
    HeadlessClient shell(MORVELLAN_TEST_HEADLESS_AGENT, {{"MORVELLAN_TEST_AGENT_SCRIPTS", scripts.string()}});
    const Json chat = shell.ok("create_thread",
                               {{"request", {{"agent", "claude"}, {"accessMode", "supervised"}, {"planMode", false}}}});
    const std::string id = chat["id"];
    shell.ok("send_message", {{"threadId", id}, {"text", "hi"}, {"attachments", Json::array()}, {"queue", false}});
    ASSERT_TRUE(shell.wait_line([&](const Json& line) {
        return line.value("event", "") == "agent-event" &&
               line["payload"]["event"].value("type", "") == "messageStarted" &&
               line["payload"]["event"]["message"].value("role", "") == "assistant";
    }));
    const fs::path relay_file = fs::path(std::getenv("HOME")) / ".local/share/morvellan/mcp-relay.json";
    const auto guard = std::chrono::steady_clock::now() + morvellan_test::kHangGuard;
    while (!fs::exists(relay_file) && std::chrono::steady_clock::now() < guard)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(relay_file)) << relay_file;

    // A second request follows the first one's answer; it is declined.
    const Json steps = Json::array(
        {{{"op", "call"}, {"name", "request_secret"}, {"arguments", {{"label", "API token"}, {"reason", "to deploy"}}}},
         {{"op", "call"},
          {"name", "request_secret"},
          {"arguments", {{"label", "Other token"}, {"reason", "not needed"}}}}});
    morvellan_test::SdkClient agent(morvellan_test::peers_dir(everything), {relay_file.string(), "morvellan", id},
                                    steps);
    ASSERT_TRUE(agent.started());
    EXPECT_EQ(agent.next()["version"]["name"], "morvellan");
    const auto asked = shell.wait_line([&](const Json& line) {
        return line.value("event", "") == "agent-event" &&
               line["payload"]["event"].value("type", "") == "approvalRequested";
    });
    ASSERT_TRUE(asked) << Json(shell.lines()).dump();
    const Json approval = (*asked)["payload"]["event"]["approval"];
    EXPECT_EQ(approval["title"], "API token");
    EXPECT_EQ(approval["secret"]["status"], "pending");
    // An empty secret is refused and the request keeps waiting for the real one.
    EXPECT_EQ(shell.call("answer_secret", {{"threadId", id}, {"approvalId", approval["id"]}, {"secret", ""}})["error"],
              "Enter the secret first");
    EXPECT_EQ(shell.call("answer_secret", {{"threadId", "another-chat"}, {"approvalId", approval["id"]}})["error"],
              "This request is no longer waiting for an answer");
    EXPECT_EQ(shell.ok("answer_secret", {{"threadId", id}, {"approvalId", approval["id"]}, {"secret", kSecret}}),
              nullptr);

    const Json result = agent.next();
    ASSERT_TRUE(result.contains("ok")) << result.dump();
    EXPECT_EQ(result["ok"]["isError"], false);
    const Json told = Json::parse(result["ok"]["content"][0]["text"].get<std::string>());
    EXPECT_EQ(told["status"], "saved");
    const fs::path secret_file = told["file"].get<std::string>();
    EXPECT_EQ(morvellan_test::read_file(secret_file), kSecret);
    EXPECT_EQ(fs::status(secret_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    const auto second = shell.wait_line([&](const Json& line) {
        return line.value("event", "") == "agent-event" &&
               line["payload"]["event"].value("type", "") == "approvalRequested" &&
               line["payload"]["event"]["approval"]["id"] != approval["id"];
    });
    ASSERT_TRUE(second) << Json(shell.lines()).dump();
    // No secret: declined.
    EXPECT_EQ(
        shell.ok("answer_secret", {{"threadId", id}, {"approvalId", (*second)["payload"]["event"]["approval"]["id"]}}),
        nullptr);
    const Json declined = agent.next();
    ASSERT_TRUE(declined.contains("ok")) << declined.dump();
    EXPECT_EQ(declined["ok"]["content"][0]["text"].get<std::string>().find(kSecret), std::string::npos);
    EXPECT_NE(declined["ok"]["content"][0]["text"].get<std::string>().find("declined"), std::string::npos)
        << declined.dump();
    EXPECT_EQ(agent.finish(), 0);
    EXPECT_EQ(Json(shell.lines()).dump().find(kSecret), std::string::npos);
    EXPECT_EQ(shell.ok("cancel_turn", {{"threadId", id}}), nullptr);

    // The canary is in its own file only: in no log file and not on standard error.
    shell.send("quit");
    ASSERT_TRUE(shell.wait_exit());
    EXPECT_EQ(shell.stderr_text().find(kSecret), std::string::npos);
    for (const auto& entry : fs::recursive_directory_iterator(std::getenv("HOME"))) {
        if (!entry.is_regular_file() || entry.is_symlink() || entry.path() == secret_file) continue;
        EXPECT_EQ(morvellan_test::read_file(entry.path()).find(kSecret), std::string::npos) << entry.path();
    }
}

}  // namespace
}  // namespace morvellan::shell::headless
