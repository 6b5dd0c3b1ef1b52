// Whole bridge runs against the OpenCode server stand-in, checked on the event lines, the exit and
// the requests the stand-in recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "json/value.h"
#include "provider/opencode/bridge/bridge_run.h"
#include "support/result_assert.h"

namespace morvellan_server::provider::opencode::bridge {
namespace {

using morvellan_test::bridge_leftovers;
using morvellan_test::bridge_request;
using morvellan_test::BridgeRun;
using Calls = std::vector<std::string>;
using Types = std::vector<std::string>;

json::Value event(const std::string& type, json::Value data = json::Value::object()) {
    data["sessionID"] = "$SESSION";
    return {{"type", type}, {"data", std::move(data)}};
}

// A turn that says "Hi" and ends.
json::Value said_hi() {
    return json::Value::array({event("session.execution.started"), event("session.text.delta", {{"delta", "Hi"}}),
                               event("session.execution.ended")});
}

std::string message_of(const std::vector<json::Value>& lines, const std::string& type) {
    for (const auto& line : lines)
        if (line.is_object() && line.value("type", "") == type) return line.value("message", "");
    return "(no " + type + ")";
}

// The calls without the command list, whose thread runs beside the others.
Calls main_calls(const BridgeRun& run) {
    Calls out;
    for (auto& call : run.calls())
        if (call != "GET /api/command") out.push_back(call);
    return out;
}

class OpenCodeBridgeSession : public ::testing::Test {
protected:
    morvellan_test::StandInInit init_;
};

TEST_F(OpenCodeBridgeSession, NoTurnOrABadOne) {
    {
        BridgeRun run(json::Value::object(), "empty");
        run.start(std::optional<std::string>());
        run.close_input();
        EXPECT_EQ(run.wait_exit(), 1);
        EXPECT_EQ(run.stdout_text(), R"({"message":"The OpenCode bridge got no turn","type":"bridge.error"})"
                                     "\n");
        EXPECT_TRUE(run.requests().empty());
    }
    const std::pair<std::string, std::string> bad[] = {
        {"{}", "Bad turn for OpenCode: missing field `bin` at line 1 column 2"},
        {"", "Bad turn for OpenCode: EOF while parsing a value at line 1 column 0"},
        {"not json", "Bad turn for OpenCode: expected ident at line 1 column 2"},
        {R"({"error":"x"})", "Bad turn for OpenCode: missing field `bin` at line 1 column 13"},
    };
    int n = 0;
    for (const auto& [line, message] : bad) {
        BridgeRun run(json::Value::object(), "bad" + std::to_string(n++));
        run.start(std::optional<std::string>(line));
        EXPECT_EQ(run.wait_exit(), 1) << line;
        EXPECT_EQ(run.lines(), (std::vector<json::Value>{{{"message", message}, {"type", "bridge.error"}}})) << line;
        EXPECT_TRUE(run.requests().empty());
    }
    EXPECT_EQ(bridge_leftovers(), std::vector<pid_t>{});
}

TEST_F(OpenCodeBridgeSession, ANewSessionFromRequestToTheEndOfItsExecution) {
    BridgeRun run(json::Value{{"prompts", json::Value::array({said_hi()})}, {"commands", {{{"name", "review"}}}}});
    const json::Value request = bridge_request(
        {{"model", "standin/deep/model"}, {"effort", "high"}, {"files", {"/p/a b#1.png"}}, {"systemPrompt", "sp"}});
    run.start_request(request);
    // Standard input closed after the request does not end the turn.
    run.close_input();
    EXPECT_EQ(run.wait_exit(), 0) << run.stderr_text();
    auto types = run.types();
    // The command list comes from a thread of its own, anywhere after the session.
    std::erase(types, "bridge.commands");
    EXPECT_EQ(types,
              (Types{"bridge.session", "session.execution.started", "session.text.delta", "session.execution.ended"}));
    const auto lines = run.lines();
    EXPECT_EQ(lines[0], (json::Value{{"sessionID", "ses_1"}, {"type", "bridge.session"}}));
    std::string delta;
    for (const auto& line : lines)
        if (line.value("type", "") == "session.text.delta") delta = json::write_text(line);
    EXPECT_EQ(delta, R"({"data":{"delta":"Hi","sessionID":"ses_1"},"id":"evt_2","type":"session.text.delta"})");
    bool commands = false;
    for (const auto& line : lines)
        if (line.value("type", "") == "bridge.commands")
            commands = line["commands"] == json::parse(R"([{"name":"review"}])").value();
    EXPECT_TRUE(commands);

    const std::string entry = "/api/experimental/session/ses_1/instructions/entries/morvellan-system-prompt";
    EXPECT_EQ(main_calls(run), (Calls{"GET /api/health", "POST /api/session", "PATCH /api/session/ses_1",
                                      "PUT " + entry, "GET /api/event", "POST /api/session/ses_1/prompt"}));
    EXPECT_EQ(run.request("POST /api/session")["body"],
              (json::Value{{"agent", "build"},
                           {"location", {{"directory", request["root"]}}},
                           {"model", {{"id", "deep/model"}, {"providerID", "standin"}, {"variant", "high"}}}}));
    EXPECT_EQ(run.request("PATCH /api/session/ses_1")["body"], (json::Value{{"permissions", request["permissions"]}}));
    EXPECT_EQ(run.request("PUT " + entry)["body"], (json::Value{{"value", "sp"}}));
    EXPECT_EQ(json::write_text(run.request("POST /api/session/ses_1/prompt")["body"]),
              R"({"delivery":"steer","files":[{"name":"a b#1.png","uri":"file:///p/a%20b%231.png"}],"text":"hello"})");
    // Health is asked without the password; every other call with it, and it is 64 hex digits.
    for (const auto& r : run.requests()) {
        if (r["path"] == "/api/health") {
            EXPECT_TRUE(r["auth"].is_null());
            continue;
        }
        const std::string auth = r["auth"];
        ASSERT_EQ(auth.size(), 6u + 100u) << auth;
        EXPECT_EQ(auth, run.requests().back()["auth"]);
    }
    EXPECT_EQ(bridge_leftovers(), std::vector<pid_t>{});
}

TEST_F(OpenCodeBridgeSession, ResumingASession) {
    {
        BridgeRun run({{"sessions", {"ses_9"}}, {"prompts", json::Value::array({said_hi()})}}, "resumed");
        run.start_request(bridge_request({{"sessionId", "ses_9"}, {"model", "p/m"}, {"agent", "plan"}}));
        EXPECT_EQ(run.wait_exit(), 0) << run.stderr_text();
        EXPECT_EQ(run.types()[0], "session.execution.started");
        EXPECT_EQ(main_calls(run),
                  (Calls{"GET /api/health", "GET /api/session/ses_9", "POST /api/session/ses_9/model",
                         "POST /api/session/ses_9/agent", "PATCH /api/session/ses_9",
                         "DELETE /api/experimental/session/ses_9/instructions/entries/morvellan-system-prompt",
                         "GET /api/event", "POST /api/session/ses_9/prompt"}));
        EXPECT_EQ(run.request("POST /api/session/ses_9/model")["body"],
                  (json::Value{{"model", {{"id", "m"}, {"providerID", "p"}}}}));
        EXPECT_EQ(run.request("POST /api/session/ses_9/agent")["body"], (json::Value{{"agent", "plan"}}));
    }
    {
        // A model without "/": no model member, no model call; a 404 on the DELETE changes nothing.
        BridgeRun run({{"sessions", {"ses_9"}},
                       {"prompts", json::Value::array({said_hi()})},
                       {"faults",
                        {{"DELETE /api/experimental/session/ses_9/instructions/entries/morvellan-system-prompt",
                          {{"status", 404}, {"body", "{}"}}}}}},
                      "no-model");
        run.start_request(bridge_request({{"sessionId", "ses_9"}, {"model", "plain"}}));
        EXPECT_EQ(run.wait_exit(), 0) << run.stderr_text();
        EXPECT_EQ(main_calls(run)[2], "POST /api/session/ses_9/agent");
        BridgeRun created({{"prompts", json::Value::array({said_hi()})}}, "no-model-new");
        created.start_request(bridge_request({{"model", "plain"}}));
        EXPECT_EQ(created.wait_exit(), 0);
        EXPECT_FALSE(created.request("POST /api/session")["body"].contains("model"));
    }
    {
        // The server no longer has it: one line, no further call, exit 0.
        BridgeRun run(json::Value::object(), "lost");
        run.start_request(bridge_request({{"sessionId", "ses_gone"}}));
        EXPECT_EQ(run.wait_exit(), 0);
        EXPECT_EQ(run.stdout_text(), "{\"type\":\"bridge.session_lost\"}\n");
        EXPECT_EQ(run.calls(), (Calls{"GET /api/health", "GET /api/session/ses_gone"}));
    }
    EXPECT_EQ(bridge_leftovers(), std::vector<pid_t>{});
}

TEST_F(OpenCodeBridgeSession, SetUpFailures) {
    const std::string patch = "PATCH /api/session/ses_1";
    const struct {
        const char* name;
        json::Value script;
        std::string error;
        Types types;
    } cases[] = {
        {"exit", {{"announce", "exit"}}, "OpenCode's server did not start", {"bridge.error"}},
        {"remote",
         {{"announce", "http://192.0.2.1:4096"}},
         "OpenCode announced an address outside this machine",
         {"bridge.error"}},
        {"lookalike",
         {{"announce", "http://127.0.0.1.example:4096"}},
         "OpenCode announced an address outside this machine",
         {"bridge.error"}},
        // Refused before any call: old rules let these reach 127.0.0.2 (loopback all the same).
        {"userpart",
         {{"announce", "http://127.0.0.1:1@127.0.0.2:9"}},
         "OpenCode announced an address outside this machine",
         {"bridge.error"}},
        {"password",
         {{"announce", "http://localhost:secret@127.0.0.2:9"}},
         "OpenCode announced an address outside this machine",
         {"bridge.error"}},
        {"noauth", {{"noAuth", true}}, "OpenCode's server does not ask for its password", {"bridge.error"}},
        {"noid", {{"newSession", {{"id", 5}}}}, "OpenCode did not return a session", {"bridge.error"}},
        {"patch",
         {{"faults", {{patch, {{"status", 500}, {"body", R"({"message":"no permissions"})"}}}}}},
         "OpenCode refused /api/session/ses_1 (500): no permissions",
         {"bridge.session", "bridge.error"}},
        {"html",
         {{"faults", {{patch, {{"status", 200}, {"body", "<!doctype html>"}, {"contentType", "text/html"}}}}}},
         "OpenCode refused /api/session/ses_1 (200): the answer is not JSON",
         {"bridge.session", "bridge.error"}},
        {"stream",
         {{"faults", {{"GET /api/event", {{"status", 503}, {"body", "down"}}}}}},
         "OpenCode's event stream answered 503",
         {"bridge.session", "bridge.error"}},
        {"prompt",
         {{"faults", {{"POST /api/session/ses_1/prompt", {{"status", 400}, {"body", "plain refusal"}}}}}},
         "OpenCode refused /api/session/ses_1/prompt (400): plain refusal",
         {"bridge.session", "bridge.error"}},
        {"closed", {{"closeStreamAfter", 0}}, "OpenCode's event stream closed", {"bridge.session", "bridge.error"}},
    };
    for (const auto& c : cases) {
        BridgeRun run(c.script, c.name);
        run.start_request(bridge_request({{"command", {{"name", "review"}, {"text", ""}}}}));
        EXPECT_EQ(run.wait_exit(), 1) << c.name;
        auto types = run.types();
        std::erase(types, "bridge.commands");
        EXPECT_EQ(types, c.types) << c.name << "\n" << run.stdout_text();
        EXPECT_EQ(message_of(run.lines(), "bridge.error"), c.error) << c.name;
        EXPECT_EQ(bridge_leftovers(), std::vector<pid_t>{}) << c.name;
    }
    // The server's own error output, line by line.
    BridgeRun run({{"announce", "exit"}}, "stderr");
    run.start_request(bridge_request());
    EXPECT_EQ(run.wait_exit(), 1);
    EXPECT_EQ(run.stderr_text(), "opencode bridge: standin: giving up before listening\n");
}

TEST_F(OpenCodeBridgeSession, ATrailingSlashAndASystemPromptRefused) {
    const std::string entry = "/api/experimental/session/ses_1/instructions/entries/morvellan-system-prompt";
    BridgeRun run(
        json::Value{{"announce", "slash"},
                    {"prompts", json::Value::array({said_hi()})},
                    {"faults", {{"PUT " + entry, {{"status", 403}, {"body", R"({"message":"read-only"})"}}}}}});
    run.start_request(bridge_request({{"systemPrompt", "sp"}}));
    EXPECT_EQ(run.wait_exit(), 0);
    for (const auto& r : run.requests()) EXPECT_TRUE(r["target"].get<std::string>().starts_with("/api/")) << r;
    EXPECT_NE(run.stderr_text().find("OpenCode did not take the system prompt: OpenCode refused " + entry +
                                     " (403): read-only\n"),
              std::string::npos)
        << run.stderr_text();
}

TEST_F(OpenCodeBridgeSession, FirstMessageForms) {
    const json::Value commands = {{{"name", "review"}}, {{"name", "init"}}};
    {
        BridgeRun run({{"commands", commands}, {"compact", said_hi()}}, "compact");
        run.start_request(bridge_request({{"command", {{"name", "compact"}, {"text", ""}}}}));
        EXPECT_EQ(run.wait_exit(), 0);
        EXPECT_EQ(main_calls(run).back(), "POST /api/session/ses_1/compact");
        EXPECT_EQ(run.request("POST /api/session/ses_1/compact")["body"], json::Value::object());
        EXPECT_TRUE(run.request("POST /api/session/ses_1/prompt").is_null());
    }
    {
        BridgeRun run({{"commands", commands}, {"command", said_hi()}}, "listed");
        run.start_request(bridge_request({{"command", {{"name", "init"}, {"text", "deep"}}}}));
        EXPECT_EQ(run.wait_exit(), 0);
        // Fetched before the message, in the main thread.
        EXPECT_EQ(run.calls(), (Calls{"GET /api/health", "POST /api/session", "PATCH /api/session/ses_1",
                                      "DELETE /api/experimental/session/ses_1/instructions/entries/"
                                      "morvellan-system-prompt",
                                      "GET /api/event", "GET /api/command", "POST /api/session/ses_1/command"}));
        EXPECT_EQ(run.request("POST /api/session/ses_1/command")["body"],
                  (json::Value{{"name", "init"}, {"text", "deep"}}));
    }
    {
        BridgeRun run({{"commands", commands}, {"prompts", json::Value::array({said_hi()})}}, "unlisted");
        run.start_request(bridge_request({{"command", {{"name", "nope"}, {"text", "x"}}}, {"text", "/nope x"}}));
        EXPECT_EQ(run.wait_exit(), 0);
        EXPECT_EQ(run.request("POST /api/session/ses_1/prompt")["body"]["text"], "/nope x");
        EXPECT_TRUE(run.request("POST /api/session/ses_1/command").is_null());
    }
    EXPECT_EQ(bridge_leftovers(), std::vector<pid_t>{});
}

TEST_F(OpenCodeBridgeSession, SteersAnswersAndTheEndOfTheTurn) {
    // The first execution ends while the steer is pending; its delivery restarts the wait.
    const json::Value first = json::Value::array({event("session.execution.started"),
                                                  event("session.text.delta", {{"delta", "a"}}),
                                                  {{"await", "/question/"}},
                                                  event("session.execution.ended")});
    const json::Value steered = json::Value::array({{{"await", "session.execution.ended"}},
                                                    event("session.inbox.delivered", {{"inboxID", "$MESSAGE"}}),
                                                    event("session.text.delta", {{"delta", "b"}}),
                                                    event("session.execution.ended")});
    BridgeRun run(json::Value{{"prompts", json::Value::array({first, steered})},
                              {"faults",
                               {{"POST /api/session/ses_1/permission/per_1/reply",
                                 {{"status", 409}, {"body", R"({"message":"no such request"})"}}}}}});
    run.start_request(bridge_request());
    // Written before the server has started: handled after the first message, in order.
    for (const char* line : {
             R"({"type":"steer","text":"also","files":["/x.png",5]})",
             "not json",
             R"({"type":"compact"})",
             R"({"type":5})",
             R"({"requestID":"f1"})",
             R"({"type":"permission","requestID":"per_1","decision":"once"})",
             R"({"type":"form","requestID":"../f","answer":{"k":"v"}})",
             R"({"type":"form_cancel","requestID":"a%2Fb"})",
             R"({"type":"question_reject","requestID":7})",
             R"({"type":"interrupt"})",
             R"({"type":"question","requestID":"q/1","answers":[["yes"]]})",
         })
        run.write(line);
    EXPECT_EQ(run.wait_exit(), 0) << run.stderr_text();
    // The main loop's own lines may come between the forwarded ones: "bridge.steered" once the
    // delivery was forwarded.
    auto types = run.types();
    std::erase(types, "bridge.commands");
    const auto delivered = std::find(types.begin(), types.end(), "session.inbox.delivered");
    EXPECT_NE(std::find(delivered, types.end(), "bridge.steered"), types.end()) << run.stdout_text();
    std::erase(types, "bridge.steered");
    EXPECT_EQ(types,
              (Types{"bridge.session", "session.execution.started", "session.text.delta", "session.execution.ended",
                     "session.inbox.delivered", "session.text.delta", "session.execution.ended"}))
        << run.stdout_text();
    std::vector<std::vector<std::string>> segments;
    for (const auto& r : run.requests()) {
        if (r["segments"].size() < 4 || r["segments"][1] != "session") continue;
        segments.push_back(r["segments"].get<std::vector<std::string>>());
    }
    using S = std::vector<std::string>;
    EXPECT_EQ(segments, (std::vector<S>{
                            S{"api", "session", "ses_1", "prompt"},
                            S{"api", "session", "ses_1", "prompt"},
                            S{"api", "session", "ses_1", "permission", "per_1", "reply"},
                            S{"api", "session", "ses_1", "form", "../f", "reply"},
                            S{"api", "session", "ses_1", "form", "a%2Fb"},
                            S{"api", "session", "ses_1", "question", "", "reject"},
                            S{"api", "session", "ses_1", "interrupt"},
                            S{"api", "session", "ses_1", "question", "q/1", "reply"},
                        }));
    const auto requests = run.requests();
    const auto body_of = [&](const std::string& call) { return json::write_text(run.request(call)["body"]); };
    EXPECT_EQ(body_of("POST /api/session/ses_1/permission/per_1/reply"), R"({"decision":"once"})");
    EXPECT_EQ(body_of("POST /api/session/ses_1/form/../f/reply"), R"({"answer":{"k":"v"}})");
    EXPECT_EQ(body_of("DELETE /api/session/ses_1/form/a%2Fb"), "null");
    EXPECT_EQ(body_of("POST /api/session/ses_1/question//reject"), "{}");
    EXPECT_EQ(body_of("POST /api/session/ses_1/interrupt"), "{}");
    EXPECT_EQ(body_of("POST /api/session/ses_1/question/q/1/reply"), R"({"answers":[["yes"]]})");
    EXPECT_EQ(json::write_text(run.requests()[0]["body"]), "null");
    // The steer: its text and only the string files.
    std::vector<json::Value> prompts;
    for (const auto& r : requests)
        if (r["path"] == "/api/session/ses_1/prompt") prompts.push_back(r["body"]);
    ASSERT_EQ(prompts.size(), 2u);
    EXPECT_EQ(json::write_text(prompts[1]),
              R"({"delivery":"steer","files":[{"name":"x.png","uri":"file:///x.png"}],"text":"also"})");
    // The server's own line, then the refused answer's.
    EXPECT_EQ(run.stderr_text(),
              "opencode bridge: standin: serving for the bridge\n"
              "opencode bridge: OpenCode refused /api/session/ses_1/permission/per_1/reply (409): no such request\n");
    EXPECT_EQ(bridge_leftovers(), std::vector<pid_t>{});
}

TEST_F(OpenCodeBridgeSession, StrayOrRejectedSteersAndCompactionAtTheEnd) {
    // The first execution ends once the steer was posted.
    const json::Value first =
        json::Value::array({{{"await", "/prompt"}, {"count", 2}}, event("session.execution.ended")});
    {
        // A steer whose answer has no id is not awaited.
        BridgeRun run(
            {{"prompts", json::Value::array({first})}, {"promptAnswers", {{{"id", "msg_first"}}, {{"id", 5}}}}},
            "no-id");
        run.start_request(bridge_request());
        run.write(R"({"type":"steer","text":"later"})");
        EXPECT_EQ(run.wait_exit(), 0);
        auto types = run.types();
        std::erase(types, "bridge.commands");
        EXPECT_EQ(types, (Types{"bridge.session", "session.execution.ended"}));
    }
    {
        BridgeRun run({{"prompts", json::Value::array({first})}, {"promptRefusals", {{"1", "slow down"}}}}, "rejected");
        run.start_request(bridge_request());
        run.write(R"({"type":"steer","text":"later"})");
        EXPECT_EQ(run.wait_exit(), 0);
        auto types = run.types();
        std::erase(types, "bridge.commands");
        // The refusal and the forwarded end come from two threads.
        std::sort(types.begin(), types.end());
        EXPECT_EQ(types, (Types{"bridge.session", "bridge.steer_rejected", "session.execution.ended"}));
        EXPECT_EQ(message_of(run.lines(), "bridge.steer_rejected"),
                  "OpenCode refused /api/session/ses_1/prompt (429): slow down");
    }
    {
        // The execution ends during an automatic compaction: the turn ends with the compaction.
        json::Value tokens{{"input", 60}, {"output", 30}, {"reasoning", 0}, {"cache", {{"read", 10}, {"write", 0}}}};
        const json::Value first =
            json::Value::array({event("session.step.ended", {{"tokens", tokens}}), event("session.execution.ended")});
        const json::Value compacted = json::Value::array({{{"await", "session.execution.ended"}},
                                                          event("session.compaction.started"),
                                                          event("session.compaction.ended")});
        BridgeRun run({{"prompts", json::Value::array({first})}, {"compact", compacted}}, "compacting");
        run.start_request(bridge_request({{"compactWindow", 100}}));
        EXPECT_EQ(run.wait_exit(), 0) << run.stderr_text();
        auto types = run.types();
        std::erase(types, "bridge.commands");
        EXPECT_EQ(types, (Types{"bridge.session", "session.step.ended", "session.execution.ended",
                                "session.compaction.started", "session.compaction.ended"}));
        EXPECT_EQ(run.request("POST /api/session/ses_1/compact")["body"], json::Value::object());
    }
    EXPECT_EQ(bridge_leftovers(), std::vector<pid_t>{});
}

}  // namespace
}  // namespace morvellan_server::provider::opencode::bridge
