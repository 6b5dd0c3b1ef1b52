// The bridge under what a careful reviewer tries first: killed at any moment, run twice at once,
// huge and broken event texts, ids made to climb out of their path segment.
#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "json/value.h"
#include "provider/opencode/bridge.h"
#include "provider/opencode/bridge/bridge_run.h"
#include "utf8/utf8.h"

namespace morvellan_server::provider::opencode::bridge {
namespace {

using morvellan_test::bridge_leftovers;
using morvellan_test::bridge_request;
using morvellan_test::BridgeRun;

json::Value event(const std::string& type, json::Value data = json::Value::object()) {
    data["sessionID"] = "$SESSION";
    return {{"type", type}, {"data", std::move(data)}};
}

class OpenCodeBridgeHostile : public ::testing::Test {
protected:
    morvellan_test::StandInInit init_;
};

TEST_F(OpenCodeBridgeHostile, KilledAtARandomMomentLeavesNoServer) {
    // A turn that never ends on its own.
    const json::Value endless = json::Value::array(
        {event("session.execution.started"), event("session.text.delta", {{"delta", "x"}}), {{"await", "never"}}});
    std::mt19937 random(std::random_device{}());
    for (int round = 0; round < 6; ++round) {
        BridgeRun run({{"prompts", json::Value::array({endless})}}, "round" + std::to_string(round));
        run.start_request(bridge_request());
        // Half the rounds at a random moment of the start-up, half once the turn runs.
        if (round % 2 == 1) {
            ASSERT_TRUE(run.wait_for("session.text.delta")) << run.stderr_text();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 150));
        ::kill(run.pid(), SIGKILL);
        EXPECT_EQ(run.wait_exit(), -1);
        EXPECT_EQ(bridge_leftovers(), std::vector<pid_t>{}) << "round " << round;
    }
}

TEST_F(OpenCodeBridgeHostile, TwoBridgesAtOnce) {
    const auto turn = [](const std::string& text) {
        return json::Value::array({event("session.text.delta", {{"delta", text}}), event("session.execution.ended")});
    };
    BridgeRun a({{"prompts", json::Value::array({turn("from a")})}}, "a");
    BridgeRun b({{"prompts", json::Value::array({turn("from b")})}}, "b");
    a.start_request(bridge_request({{"text", "a"}}));
    b.start_request(bridge_request({{"text", "b"}}));
    EXPECT_EQ(a.wait_exit(), 0) << a.stderr_text();
    EXPECT_EQ(b.wait_exit(), 0) << b.stderr_text();
    const auto deltas = [](BridgeRun& run) {
        std::vector<std::string> out;
        for (const auto& line : run.lines())
            if (line.value("type", "") == "session.text.delta") out.push_back(line["data"]["delta"]);
        return out;
    };
    EXPECT_EQ(deltas(a), std::vector<std::string>{"from a"});
    EXPECT_EQ(deltas(b), std::vector<std::string>{"from b"});
    // Each server has its own password.
    EXPECT_NE(a.request("POST /api/session")["auth"], b.request("POST /api/session")["auth"]);
    EXPECT_EQ(bridge_leftovers(), std::vector<pid_t>{});
}

TEST_F(OpenCodeBridgeHostile, AHugeToolOutputAndBytesThatAreNotUtf8) {
    std::string output;
    while (output.size() < (9u << 20)) output += "caf\xC3\xA9 ";
    const json::Value turn = json::Value::array({
        event("session.tool.input.started", {{"id", "c1"}, {"name", "bash"}}),
        event("session.tool.called", {{"id", "c1"}, {"input", {{"command", "cat big"}}}}),
        event("session.tool.success", {{"id", "c1"}, {"output", output}}),
        {{"raw", R"({"type":"session.text.delta","data":{"sessionID":"$SESSION","delta":"bad $BAD bytes"}})"}},
        {{"raw", "not json $BAD"}},
        event("session.execution.ended"),
    });
    BridgeRun run(json::Value{{"prompts", json::Value::array({turn})}});
    run.start_request(bridge_request());
    EXPECT_EQ(run.wait_exit(), 0) << run.stderr_text();
    const std::string out = run.stdout_text();
    EXPECT_TRUE(utf8::is_valid(out));
    std::size_t longest = 0;
    for (std::size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
        longest = std::max(longest, nl - at);
    EXPECT_LT(longest, (1u << 20) + 1000);
    bool tool = false;
    bool delta = false;
    for (const auto& line : run.lines()) {
        if (line.value("type", "") == "session.tool.success") {
            tool = true;
            EXPECT_EQ(line["data"]["name"], "bash");
            EXPECT_EQ(line["data"]["input"], (json::Value{{"command", "cat big"}}));
            EXPECT_TRUE(line["data"]["output"].get<std::string>().starts_with("caf\xC3\xA9 caf"));
        }
        if (line.value("type", "") == "session.text.delta") {
            delta = true;
            EXPECT_EQ(line["data"]["delta"], "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes");
        }
    }
    EXPECT_TRUE(tool && delta) << out.substr(0, 500);
    EXPECT_EQ(bridge_leftovers(), std::vector<pid_t>{});
}

TEST_F(OpenCodeBridgeHostile, ToolEventsOfManyTextsStayUnderTheLineCap) {
    // Each text is under the 1 MiB cut; together the first event is twelve megabytes, and the
    // second is millions of short texts.
    const json::Value long_texts = json::Value(std::vector<std::string>(12, std::string(1'000'000, 'a')));
    const json::Value short_texts = json::Value(std::vector<std::string>(3'000'000, "xy"));
    const json::Value turn = json::Value::array({
        event("session.tool.input.started", {{"id", "c1"}, {"name", "read"}}),
        event("session.tool.called", {{"id", "c1"}, {"input", {{"path", "a"}}}}),
        event("session.tool.success", {{"id", "c1"}, {"content", long_texts}}),
        event("session.tool.input.started", {{"id", "c2"}, {"name", "read"}}),
        event("session.tool.called", {{"id", "c2"}, {"input", {{"path", "b"}}}}),
        event("session.tool.success", {{"id", "c2"}, {"metadata", short_texts}}),
        event("session.execution.ended"),
    });
    BridgeRun run(json::Value{{"prompts", json::Value::array({turn})}});
    run.start_request(bridge_request());
    EXPECT_EQ(run.wait_exit(), 0) << run.stderr_text();
    const std::string out = run.stdout_text();
    std::size_t longest = 0;
    for (std::size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
        longest = std::max(longest, nl - at);
    EXPECT_LE(longest, kLineGoal);
    std::vector<std::string> finished;
    for (const auto& line : run.lines()) {
        if (line.value("type", "") != "session.tool.success") continue;
        finished.push_back(line["data"]["id"]);
        EXPECT_EQ(line["data"]["name"], "read");
    }
    EXPECT_EQ(finished, (std::vector<std::string>{"c1", "c2"}));
    EXPECT_EQ(bridge_leftovers(), std::vector<pid_t>{});
}

TEST_F(OpenCodeBridgeHostile, IdsStayInsideTheirPathSegment) {
    const std::string session = "../x%2F";
    BridgeRun run(json::Value{
        {"sessions", {session}},
        {"prompts",
         json::Value::array({json::Value::array({{{"await", "/reply"}}, event("session.execution.ended")})})}});
    run.start_request(bridge_request({{"sessionId", session}}));
    run.write(R"({"type":"permission","requestID":"../../api/session/x%2F..","decision":"once"})");
    EXPECT_EQ(run.wait_exit(), 0) << run.stderr_text();
    const auto requests = run.requests();
    ASSERT_GE(requests.size(), 8u);
    for (const auto& r : requests) {
        const auto segments = r["segments"].get<std::vector<std::string>>();
        if (segments.size() > 2 && segments[1] == "session") {
            EXPECT_EQ(segments[2], session) << r["target"];
        }
    }
    json::Value permission;
    for (const auto& r : requests)
        if (r["segments"].size() > 3 && r["segments"][3] == "permission") permission = r;
    EXPECT_EQ(permission["segments"],
              (json::Value{"api", "session", session, "permission", "../../api/session/x%2F..", "reply"}));
    EXPECT_EQ(permission["target"],
              "/api/session/%2E%2E%2Fx%252F/permission/%2E%2E%2F%2E%2E%2Fapi%2Fsession%2Fx%252F%2E%2E/reply");
    EXPECT_EQ(bridge_leftovers(), std::vector<pid_t>{});
}

}  // namespace
}  // namespace morvellan_server::provider::opencode::bridge
