// The application's side and the bridge together: the request line of serve::start_turn into the
// bridge, its lines read back with serve::parse_event, answers and steering written as the turn
// code writes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "json/value.h"
#include "provider/opencode/bridge/bridge_run.h"
#include "provider/opencode/opencode_fixture.h"
#include "provider/opencode/serve.h"
#include "support/parsed_events.h"

namespace morvellan_server::provider::opencode {
namespace {

using morvellan_test::bridge_leftovers;
using morvellan_test::BridgeRun;

json::Value event(const std::string& type, json::Value data = json::Value::object()) {
    data["sessionID"] = "$SESSION";
    return {{"type", type}, {"data", std::move(data)}};
}

class OpenCodeBridgeEndToEnd : public morvellan_test::OpenCodeTest {
protected:
    morvellan_test::StandInInit init_;
};

TEST_F(OpenCodeBridgeEndToEnd, ATurnWithAToolAPermissionASteerAndACompaction) {
    use(MORVELLAN_TEST_OPENCODE_STANDIN);
    const std::filesystem::path project = morvellan_test::test_dir() / "project";
    std::filesystem::create_directories(project);
    const json::Value tokens{{"input", 150}, {"output", 40}, {"reasoning", 10}, {"cache", {{"read", 0}, {"write", 0}}}};
    const json::Value first = json::Value::array({
        event("session.execution.started"),
        event("session.text.delta", {{"delta", "Looking."}}),
        event("session.tool.input.started", {{"id", "c1"}, {"name", "bash"}}),
        event("session.tool.called", {{"id", "c1"}, {"input", {{"command", "ls"}}}}),
        event("permission.asked", {{"id", "per_1"}, {"action", "bash"}, {"resources", {"ls"}}}),
        {{"await", "/permission/per_1/reply"}},
        event("session.tool.success", {{"id", "c1"}, {"output", "a.txt"}}),
        event("session.step.ended", {{"tokens", tokens}}),
        {{"await", "/prompt"}, {"count", 2}},
        event("session.execution.ended"),
    });
    const json::Value steered = json::Value::array({
        {{"await", "session.execution.ended"}},
        event("session.inbox.delivered", {{"inboxID", "$MESSAGE"}}),
        event("session.text.delta", {{"delta", "And more."}}),
        event("session.execution.ended"),
    });
    const json::Value compacted =
        json::Value::array({event("session.compaction.started"), event("session.compaction.ended")});
    BridgeRun run(json::Value{{"prompts", json::Value::array({first, steered})}, {"compact", compacted}});

    turn::LaunchInput input;
    input.cwd = project.string();
    input.text = "look";
    input.compact_window = 200;
    run.start(std::optional<std::string>(serve::start_turn(input)));

    // Answered as the approval code answers: the reply line of the parsed request.
    ASSERT_TRUE(run.wait_for("permission.asked")) << run.stderr_text();
    const turn::ParseContext context{.project_folder = project.string()};
    std::optional<parsed::ApprovalRequest> approval;
    for (const auto& line : run.lines())
        for (auto& parsed : serve::parse_event(line, context, "r1"))
            if (auto* request = std::get_if<parsed::ApprovalRequest>(&parsed)) approval = *request;
    ASSERT_TRUE(approval);
    run.write(serve::answer_request(approval->replyKey, true, {}));
    run.write(serve::send_steer("and then?", {}));
    EXPECT_EQ(run.wait_exit(), 0) << run.stderr_text();

    std::vector<std::string> shown;
    for (const auto& line : run.lines()) {
        for (const auto& text : morvellan_test::describe(serve::parse_event(line, context, "r1")))
            shown.push_back(text);
    }
    const auto has = [&](const std::string& start) {
        for (const auto& text : shown)
            if (text.starts_with(start)) return true;
        return false;
    };
    EXPECT_TRUE(has("session ses_1"));
    EXPECT_TRUE(has("text Looking."));
    EXPECT_TRUE(has("toolStarted c1 Bash \"ls\""));
    EXPECT_TRUE(has("toolFinished c1 ok"));
    EXPECT_TRUE(has("approval Run a command | ls"));
    EXPECT_TRUE(has("compacting"));
    EXPECT_TRUE(has("text And more."));
    EXPECT_TRUE(has("usage")) << ::testing::PrintToString(shown);
    EXPECT_EQ(json::write_text(run.request("POST /api/session/ses_1/permission/per_1/reply")["body"]),
              R"({"decision":"once"})");
    EXPECT_EQ(run.request("POST /api/session/ses_1/compact")["body"], json::Value::object());
    // The steer reached the server as a prompt, and was delivered before the end.
    const auto order = run.types();
    const auto delivered = std::find(order.begin(), order.end(), "session.inbox.delivered");
    ASSERT_NE(delivered, order.end());
    EXPECT_NE(std::find(delivered, order.end(), "session.execution.ended"), order.end());
    std::size_t prompts = 0;
    for (const auto& r : run.requests()) prompts += r["path"] == "/api/session/ses_1/prompt";
    EXPECT_EQ(prompts, 2u);
    const auto types = run.types();
    EXPECT_NE(std::find(types.begin(), types.end(), "bridge.steered"), types.end());
    EXPECT_EQ(bridge_leftovers(), std::vector<pid_t>{});
}

}  // namespace
}  // namespace morvellan_server::provider::opencode
