#include "provider/opencode/serve.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/value.h"
#include "provider/opencode/opencode_fixture.h"

namespace morvellan_server::provider::opencode::serve {
namespace {

namespace fs = std::filesystem;
using morvellan_test::test_dir;
using morvellan_test::write_script;
using types::AccessMode;

class OpenCodeServeLines : public morvellan_test::OpenCodeTest {
protected:
    void SetUp() override {
        OpenCodeTest::SetUp();
        use(test_dir() / "bin" / "none");
        input.cwd = "/p";
        input.text = "look";
    }
    json::Value request() { return *json::parse(start_turn(input)); }
    // "action effect" of each rule; every resource is "*".
    std::vector<std::string> rules() {
        std::vector<std::string> found;
        const json::Value line = request();
        for (const auto& rule : line.at("permissions")) {
            EXPECT_EQ(rule.at("resource"), "*");
            EXPECT_EQ(rule.size(), 3u);
            found.push_back(rule.at("action").get<std::string>() + " " + rule.at("effect").get<std::string>());
        }
        return found;
    }
    turn::LaunchInput input;
};

TEST_F(OpenCodeServeLines, TheRequestLineOfAPlainTurn) {
    // No executable found: bin "" and the request all the same; members in name order.
    EXPECT_EQ(start_turn(input),
              R"({"agent":"build","bin":"","command":null,"compactWindow":0,"effort":null,"files":[],"model":null,)"
              R"("permissions":[{"action":"edit","effect":"ask","resource":"*"},)"
              R"({"action":"shell","effect":"ask","resource":"*"},)"
              R"({"action":"external_directory","effect":"ask","resource":"*"},)"
              R"({"action":"webfetch","effect":"ask","resource":"*"},{"action":"*_*","effect":"ask","resource":"*"},)"
              R"({"action":"doom_loop","effect":"allow","resource":"*"}],"root":"/p","sessionId":null,)"
              R"("systemPrompt":null,"text":"look"})");
}

TEST_F(OpenCodeServeLines, TheRequestCarriesTheLaunch) {
    const fs::path cli = test_dir() / "bin" / "opencode";
    write_script(cli, "echo 2.0.0\n");
    use(cli);
    input.session_id = "ses_1";
    input.model = "standin/test-model";
    input.effort = "high";
    input.system_prompt = "Be brief.";
    input.compact_window = 200'000;
    input.attachments = {{.kind = types::AttachmentKind::Image, .path = "/p/shot.png", .name = "shot.png"},
                         {.kind = types::AttachmentKind::File, .path = "/p/a.txt", .name = "a.txt"}};
    const json::Value line = request();
    EXPECT_EQ(line.at("bin"), cli.string());
    EXPECT_EQ(line.at("sessionId"), "ses_1");
    EXPECT_EQ(line.at("model"), "standin/test-model");
    EXPECT_EQ(line.at("effort"), "high");
    EXPECT_EQ(line.at("systemPrompt"), "Be brief.");
    EXPECT_EQ(line.at("compactWindow"), 200'000);
    EXPECT_EQ(line.at("files"), json::Value::array({"/p/shot.png"}));
    EXPECT_EQ(line.at("text"), "look\n\nAttached:\n- /p/shot.png (image)\n- /p/a.txt (file)");
    EXPECT_EQ(line.size(), 12u);
}

TEST_F(OpenCodeServeLines, AnExecutablePathThatIsNoTextIsShownRepaired) {
    const fs::path cli = test_dir() / "bin\xff" / "opencode";
    write_script(cli, "echo 2.0.0\n");
    use(cli);
    EXPECT_EQ(request().at("bin"), (test_dir() / "bin\uFFFD" / "opencode").string());
}

TEST_F(OpenCodeServeLines, PermissionRulesByModeAndPlan) {
    using Rules = std::vector<std::string>;
    const Rules asks{"edit ask", "shell ask", "external_directory ask", "webfetch ask", "*_* ask", "doom_loop allow"};
    input.access_mode = AccessMode::Supervised;
    EXPECT_EQ(rules(), asks);
    input.access_mode = AccessMode::AutoAcceptEdits;
    EXPECT_EQ(rules(), asks);
    input.access_mode = AccessMode::Auto;
    Rules all = asks;
    all.insert(all.begin(), "* allow");
    EXPECT_EQ(rules(), all);
    input.access_mode = AccessMode::FullAccess;
    input.plan_mode = true;
    all.push_back("edit deny");
    EXPECT_EQ(rules(), all);
    EXPECT_EQ(request().at("agent"), "plan");
}

TEST_F(OpenCodeServeLines, SlashCommands) {
    const struct {
        const char* text;
        const char* name;  // null: no command
        const char* rest;
    } cases[] = {
        {"/review fix the tests", "review", "fix the tests"},
        {"/review", "review", ""},
        {"  /review   a  b ", "review", "a  b"},
        {"/review\u3000now", "review", "now"},  // an ideographic space ends the name
        {"\u3000/review now\u3000", "review", "now"},
        {"/review\u00a0\u2003 now", "review", "now"},
        {"/re\u00e9view x", "re\u00e9view", "x"},
        {"/", nullptr, nullptr},
        {"/ review", nullptr, nullptr},
        {"/src/main.rs is wrong", nullptr, nullptr},
        {"review", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        input.text = c.text;
        const json::Value command = request().at("command");
        if (!c.name) {
            EXPECT_TRUE(command.is_null()) << c.text;
            continue;
        }
        EXPECT_EQ(command, (json::Value{{"name", c.name}, {"text", c.rest}})) << c.text;
        EXPECT_EQ(request().at("text"), c.text);
    }
    // With any attachment there is no command.
    input.text = "/review it";
    input.attachments = {{.kind = types::AttachmentKind::Folder, .path = "/p/src", .name = "src"}};
    EXPECT_TRUE(request().at("command").is_null());
}

TEST_F(OpenCodeServeLines, SteerLinesHoldTheImagesOnly) {
    EXPECT_EQ(send_steer("more \"please\"", {{.kind = types::AttachmentKind::File, .path = "/p/a", .name = "a"},
                                             {.kind = types::AttachmentKind::Image, .path = "/p/i.png", .name = "i"}}),
              R"({"files":["/p/i.png"],"text":"more \"please\"","type":"steer"})");
    EXPECT_EQ(send_steer("", {}), R"({"files":[],"text":"","type":"steer"})");
}

TEST(OpenCodeServeAnswers, RepliesByKind) {
    const json::Value form = *json::parse(
        R"({"kind":"form","requestID":"f1","fields":[{"key":"colors","type":"multiselect"},{"key":"name","type":"text"},)"
        R"({"key":"size"},{"type":"text"},{"key":"unanswered","type":"text"}]})");
    const types::Answers answered{
        {"colors", {"red", "blue"}}, {"name", {"Ann", "Bo"}}, {"size", {"L"}}, {"unanswered", {}}};
    const struct {
        json::Value handle;
        bool allowed;
        types::Answers answers;
        const char* line;
    } cases[] = {
        {form, true, answered,
         R"({"answer":{"colors":["red","blue"],"name":"Ann, Bo","size":"L"},"requestID":"f1","type":"form"})"},
        {form, true, {}, R"({"answer":{},"requestID":"f1","type":"form"})"},
        {form, false, answered, R"({"requestID":"f1","type":"form_cancel"})"},
        {*json::parse(R"({"kind":"question","requestID":"q","questions":["q0",3,"q1"]})"),
         true,
         {{"q1", {"Yes", "typed"}}},
         R"({"answers":[[],["Yes","typed"]],"requestID":"q","type":"question"})"},
        {*json::parse(R"({"kind":"question","requestID":"q"})"),
         true,
         {{"q0", {"x"}}},
         R"({"answers":[],"requestID":"q","type":"question"})"},
        {*json::parse(R"({"kind":"question","requestID":"q"})"),
         false,
         {},
         R"({"requestID":"q","type":"question_reject"})"},
        {*json::parse(R"({"kind":"permission","requestID":"p"})"),
         true,
         {},
         R"({"decision":"once","requestID":"p","type":"permission"})"},
        {*json::parse(R"({"kind":"permission","requestID":"p"})"),
         false,
         {},
         R"({"decision":"reject","requestID":"p","type":"permission"})"},
        {*json::parse(R"({"requestID":{"n":1}})"),
         true,
         {},
         R"({"decision":"once","requestID":{"n":1},"type":"permission"})"},
        {*json::parse(R"({"kind":"tool","requestID":"t"})"),
         false,
         {},
         R"({"decision":"reject","requestID":"t","type":"permission"})"},
        {*json::parse(R"({"kind":7})"), true, {}, R"({"decision":"once","requestID":null,"type":"permission"})"},
        {json::Value(), false, {}, R"({"decision":"reject","requestID":null,"type":"permission"})"},
        {*json::parse(R"({"kind":"form"})"), true, {{"a", {"b"}}}, R"({"answer":{},"requestID":null,"type":"form"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(answer_request(c.handle, c.allowed, c.answers), c.line) << c.handle.dump();
}

}  // namespace
}  // namespace morvellan_server::provider::opencode::serve
