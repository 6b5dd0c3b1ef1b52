#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/value.h"
#include "provider/opencode/serve.h"
#include "provider/parsed/question_option.h"
#include "support/parsed_events.h"

namespace morvellan_server::provider::opencode::serve {
namespace {

namespace out = events;
using morvellan_test::describe;
using Lines = std::vector<std::string>;

std::vector<parsed::ParsedEvent> events_of(const std::string& line) {
    const turn::ParseContext context{.project_folder = "/p"};
    return parse_event(*json::parse(line), context, "r1");
}

Lines parsed_lines(const std::string& line) { return describe(events_of(line)); }

parsed::ApprovalRequest approval_of(const std::string& line) {
    auto events = events_of(line);
    EXPECT_EQ(events.size(), 1u) << line;
    if (events.size() != 1 || !std::holds_alternative<parsed::ApprovalRequest>(events[0])) return {};
    return std::get<parsed::ApprovalRequest>(events[0]);
}

TEST(OpenCodeBridgeEvents, Lines) {
    const struct {
        const char* line;
        Lines events;
    } cases[] = {
        {R"({"type":"session.text.delta","data":{"delta":"Hel"}})", {"text Hel"}},
        {R"({"type":"session.text.delta","data":{"delta":""}})", {}},
        {R"({"type":"session.text.delta","data":{"delta":3}})", {}},
        {R"({"type":"session.text.delta","delta":"x"})", {}},
        {R"({"type":"session.reasoning.delta","data":{"delta":"hmm"}})", {"thinking hmm"}},
        {R"({"type":"bridge.session","sessionID":"ses_1","data":{"sessionID":"ses_2"}})", {"session ses_1"}},
        {R"({"type":"bridge.session","data":{"sessionID":"ses_2"}})", {"session ses_2"}},
        {R"({"type":"bridge.session","sessionID":5})", {}},
        {R"({"type":"bridge.session_lost"})", {"sessionLost"}},
        {R"({"type":"bridge.error","message":"The OpenCode bridge got no turn"})",
         {"error The OpenCode bridge got no turn"}},
        {R"({"type":"bridge.error","message":""})", {"error "}},
        {R"({"type":"session.execution.failed","data":{"error":{"message":"rate limited"}}})", {"error rate limited"}},
        {R"({"type":"session.execution.failed","data":{"error":{"data":{"message":"deep"}}}})", {"error deep"}},
        {R"({"type":"session.execution.failed","data":{"error":"plain"}})", {"error plain"}},
        {R"({"type":"session.execution.failed","data":{"error":{"code":1}}})", {"error OpenCode reported an error"}},
        {R"({"type":"session.compaction.started","data":{}})", {"compacting"}},
        {R"({"type":"session.compaction.ended","data":{}})", {}},
        {R"({"type":"session.step.ended","id":"st1","data":{"tokens":{"input":100,"output":20,"reasoning":5,)"
         R"("cache":{"read":30,"write":10}}}})",
         {"usage st1 100/30/10/25 ctx 140 main"}},
        {R"({"type":"session.step.ended","data":{"tokens":{"input":100}}})", {}},
        {R"({"type":"session.step.ended","id":"st1","data":{"tokens":{"input":12.5,"output":-3}}})",
         {"usage st1 0/0/0/0 ctx 0 main"}},
        {R"({"type":"session.tool.called","data":{"id":"t1","name":"bash","input":{"command":"git  status"}}})",
         {"toolStarted t1 Bash \"git status\""}},
        {R"({"type":"session.tool.called","data":{"id":"t1","name":"read","input":{"filePath":"/p/src/a.cpp"}}})",
         {"toolStarted t1 Read \"src/a.cpp\""}},
        {R"({"type":"session.tool.called","data":{"id":"t1","name":"read","input":{"path":"/p/x","filePath":"/p/y"}}})",
         {"toolStarted t1 Read \"x\""}},
        {R"({"type":"session.tool.called","data":{"id":"t1"}})", {}},
        {R"({"type":"session.tool.success","data":{"id":"t1","name":"write","input":{"filePath":"/p/src/a.txt"},)"
         R"("content":[{"type":"text","text":"Wrote it"},{"text":"more"}]}})",
         {"toolFinished t1 ok Wrote it", "file src/a.txt"}},
        {R"({"type":"session.tool.failed","data":{"id":"t1","name":"write","input":{"filePath":"/p/src/a.txt"},)"
         R"("error":{"message":"denied"}}})",
         {"toolFinished t1 error denied"}},
        {R"({"type":"session.tool.failed","data":{"id":"t1","error":"no"}})", {"toolFinished t1 error no"}},
        {R"({"type":"session.tool.failed","data":{"id":"t1","error":{}}})", {"toolFinished t1 error -"}},
        {R"({"type":"session.tool.success","data":{"id":"t1","content":"x"}})", {"toolFinished t1 ok -"}},
        {R"({"type":"session.tool.success","data":{"id":"t1","name":"edit","input":{}}})", {"toolFinished t1 ok -"}},
        {R"({"type":"session.tool.success","data":{"id":"t1","name":"todowrite","input":{"todos":[)"
         R"({"content":"a","status":"completed"},{"content":"b","status":"in_progress"},{"content":"c","status":"pending"}]}}})",
         {"toolFinished t1 ok -", "plan [a:done, b:running, c:pending]"}},
        {R"({"type":"session.tool.success","data":{"name":"bash"}})", {}},
        {R"({"type":"Session.Text.Delta","data":{"delta":"x"}})", {}},
        {R"({"type":7})", {}},
        {R"({"data":{}})", {}},
        {R"("session.text.delta")", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parsed_lines(c.line), c.events) << c.line;
}

TEST(OpenCodeBridgeEvents, SteeringAndCommands) {
    auto refused = events_of(R"({"type":"bridge.steer_rejected","message":"busy"})");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(std::get<parsed::SteerRefused>(refused[0]).reason, "busy");
    EXPECT_TRUE(std::holds_alternative<parsed::SteerAccepted>(events_of(R"({"type":"bridge.steered"})").at(0)));

    auto commands = events_of(
        R"({"type":"bridge.commands","commands":[{"name":" review ","description":"  Review it "},)"
        R"({"name":"  ","description":"x"},{"name":"init","description":" "},{"name":3},"x",{"name":"x","description":5}]})");
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(std::get<parsed::SlashCommands>(commands[0]).commands,
              (std::vector<types::ProviderSlashCommand>{
                  {"review", "Review it"}, {"init", std::nullopt}, {"x", std::nullopt}}));
    // Without a list the event still comes, empty.
    for (const char* line : {R"({"type":"bridge.commands"})", R"({"type":"bridge.commands","commands":{}})"}) {
        auto empty = events_of(line);
        ASSERT_EQ(empty.size(), 1u);
        EXPECT_TRUE(std::get<parsed::SlashCommands>(empty[0]).commands.empty());
    }
}

TEST(OpenCodeBridgeEvents, PermissionRequests) {
    const struct {
        const char* line;
        const char* shown;  // describe(): title | detail | call
    } cases[] = {
        {R"({"type":"permission.asked","data":{"id":"per_1","action":"bash","resources":["git status","ls -la"]}})",
         "approval Run a command | git status, ls -la | command git status ls -la"},
        {R"({"type":"permission.v2.asked","data":{"id":"per_1","action":"shell","resources":["","  ","x",4]}})",
         "approval Run a command | , , x | command x"},
        {R"({"type":"permission.asked","data":{"id":"p","action":"edit","resources":["/p/a.txt"]}})",
         "approval Edit files | /p/a.txt | edit /p/a.txt"},
        {R"({"type":"permission.asked","data":{"id":"p","action":"external_directory","resources":["/tmp/*"]}})",
         "approval Work outside the folder | /tmp/* | folder /tmp/*"},
        {R"({"type":"permission.asked","data":{"id":"p","action":"webfetch","resources":["https://x.test"]}})",
         "approval Use the web | https://x.test | web https://x.test"},
        {R"({"type":"permission.asked","data":{"id":"p","action":"websearch","resources":["cats"]}})",
         "approval Use the web | cats"},
        {R"({"type":"permission.asked","data":{"id":"p","action":"github_create_issue","resources":["a"]}})",
         "approval github_create_issue | a | mcp github_create_issue"},
        {R"({"type":"permission.asked","data":{"id":"p","action":"doom_loop","resources":[]}})",
         "approval doom_loop | "},
        {R"({"type":"permission.asked","data":{"id":"p","resources":"x"}})", "approval act | "},
        {R"({"type":"permission.asked","data":{"id":"p","action":"edit"}})", "approval Edit files |  | edit"},
    };
    for (const auto& c : cases) EXPECT_EQ(parsed_lines(c.line), Lines{c.shown}) << c.line;
    EXPECT_EQ(parsed_lines(R"({"type":"permission.asked","data":{"action":"bash"}})"), Lines{});

    const auto request = approval_of(R"({"type":"permission.asked","data":{"id":"per_9","action":"bash"}})");
    EXPECT_EQ(request.replyKey, (json::Value{{"kind", "permission"}, {"requestID", "per_9"}}));
    EXPECT_TRUE(request.questions.empty());
    // A long resource list makes one short line.
    const auto long_one = approval_of(R"({"type":"permission.asked","data":{"id":"p","action":"bash","resources":[")" +
                                      std::string(300, 'x') + R"("]}})");
    EXPECT_EQ(long_one.detail.size(), 120u);
    EXPECT_EQ(long_one.target->items.at(0).size(), 300u);
}

TEST(OpenCodeBridgeEvents, QuestionRequests) {
    const auto request = approval_of(
        R"({"type":"question.asked","data":{"id":"que_1","questions":[)"
        R"({"header":"Colour","question":"Which colour?","multiple":true,"options":[{"label":"Red","description":"warm"},)"
        R"({"label":"Blue"},{"description":5},"x"]},{"question":"And why?","multiple":"yes"}]}})");
    EXPECT_EQ(request.title, "Question");
    EXPECT_EQ(request.detail, "Which colour?");
    EXPECT_FALSE(request.target);
    ASSERT_EQ(request.questions.size(), 2u);
    EXPECT_EQ(request.questions[0], (types::Question{.id = "q0",
                                                     .header = "Colour",
                                                     .question = "Which colour?",
                                                     .options = {{"Red", "warm"}, {"Blue", ""}, {"", ""}, {"", ""}},
                                                     .multiSelect = true}));
    EXPECT_EQ(request.questions[1], (types::Question{.id = "q1", .question = "And why?"}));
    EXPECT_EQ(request.replyKey, *json::parse(R"({"kind":"question","questions":["q0","q1"],"requestID":"que_1"})"));

    const auto none = approval_of(R"({"type":"question.v2.asked","data":{"id":"que_2","questions":{}}})");
    EXPECT_EQ(none.detail, "");
    EXPECT_TRUE(none.questions.empty());
    EXPECT_EQ(none.replyKey, *json::parse(R"({"kind":"question","questions":[],"requestID":"que_2"})"));
    EXPECT_TRUE(events_of(R"({"type":"question.asked","data":{"questions":[]}})").empty());
}

TEST(OpenCodeBridgeEvents, FormRequests) {
    const auto request = approval_of(
        R"({"type":"form.created","data":{"form":{"id":"frm_1","fields":[)"
        R"({"key":"name","type":"text","title":"Name"},)"
        R"({"key":"secret","type":"text","hidden":true},)"
        R"({"key":"tags","type":"multiselect","title":"Tags","description":"Pick some","options":[{"label":"a"}]},)"
        R"({"key":"odd","hidden":"true"},)"
        R"({"key":5,"title":"no key"}]}}})");
    EXPECT_EQ(request.title, "Question");
    EXPECT_EQ(request.detail, "Name");  // no description: the title asks
    ASSERT_EQ(request.questions.size(), 3u);
    EXPECT_EQ(request.questions[0], (types::Question{.id = "name", .header = "Name", .question = "Name"}));
    EXPECT_EQ(
        request.questions[1],
        (types::Question{
            .id = "tags", .header = "Tags", .question = "Pick some", .options = {{"a", ""}}, .multiSelect = true}));
    EXPECT_EQ(request.questions[2], (types::Question{.id = "odd"}));
    EXPECT_EQ(request.replyKey,
              *json::parse(R"({"fields":[{"key":"name","type":"text"},{"key":"tags","type":"multiselect"},)"
                           R"({"key":"odd","type":null}],"kind":"form","requestID":"frm_1"})"));

    // Every field hidden: a card without questions and an empty detail, answered as a form.
    const auto hidden = approval_of(
        R"({"type":"form.created","data":{"form":{"id":"frm_2","fields":[{"key":"a","hidden":true},{"key":"b","hidden":true}]}}})");
    EXPECT_EQ(hidden.title, "Question");
    EXPECT_EQ(hidden.detail, "");
    EXPECT_TRUE(hidden.questions.empty());
    EXPECT_EQ(hidden.replyKey, *json::parse(R"({"fields":[],"kind":"form","requestID":"frm_2"})"));
    EXPECT_EQ(answer_request(hidden.replyKey, true, {{"a", {"x"}}}),
              R"({"answer":{},"requestID":"frm_2","type":"form"})");

    EXPECT_TRUE(events_of(R"({"type":"form.created","data":{"form":{"fields":[]}}})").empty());
    EXPECT_TRUE(events_of(R"({"type":"form.created","data":{"id":"frm_3"}})").empty());
}

TEST(OpenCodeBridgeEvents, QuestionOptionsReadLeniently) {
    EXPECT_EQ(parsed::next_question_option(*json::parse(R"({"label":"L","description":"D","x":1})")),
              (types::QuestionOption{"L", "D"}));
    EXPECT_EQ(parsed::next_question_option(*json::parse(R"({"label":null,"description":["D"]})")),
              (types::QuestionOption{"", ""}));
    EXPECT_EQ(parsed::next_question_option(json::Value(3)), (types::QuestionOption{"", ""}));
}

}  // namespace
}  // namespace morvellan_server::provider::opencode::serve
