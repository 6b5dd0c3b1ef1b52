#include "provider/opencode/opencode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "json/value.h"
#include "provider/opencode/opencode_fixture.h"
#include "provider/opencode/serve.h"
#include "provider/opencode/version.h"
#include "support/parsed_events.h"
#include "support/result_assert.h"

namespace morvellan_server::provider::opencode {
namespace {

namespace fs = std::filesystem;
namespace out = events;
using morvellan_test::describe;
using morvellan_test::test_dir;
using morvellan_test::write_script;
using Args = std::vector<std::string>;
using Lines = std::vector<std::string>;

class OpenCodeRunForm : public morvellan_test::OpenCodeTest {
protected:
    void SetUp() override {
        OpenCodeTest::SetUp();
        set_cli_version(1);
        input.cwd = "/p";
        input.text = "look";
    }
    Lines parsed(const std::string& line, std::optional<std::string_view> stored_session = std::nullopt) {
        turn::ParseContext context{.project_folder = "/p", .session_id = stored_session};
        return describe(parse_line(*json::parse(line), context, "r1"));
    }
    turn::LaunchInput input;
};

TEST_F(OpenCodeRunForm, ArgumentsCarryEveryValueInItsOwnArgument) {
    input.access_mode = types::AccessMode::FullAccess;
    input.plan_mode = true;
    input.session_id = "ses_1";
    input.model = "standin/test-model";
    input.effort = "high";
    input.attachments = {{.kind = types::AttachmentKind::Image, .path = "/p/shot.png", .name = "shot.png"},
                         {.kind = types::AttachmentKind::File, .path = "/p/a.txt", .name = "a.txt"}};
    MV_ASSERT_OK_AND_ASSIGN(Args args, launch_args(input));
    EXPECT_EQ(args, (Args{"run", "--format", "json", "--thinking", "--auto", "--agent=plan", "--session=ses_1",
                          "--model=standin/test-model", "--variant=high", "--file=/p/shot.png", "--",
                          "look\n\nAttached:\n- /p/shot.png (image)\n- /p/a.txt (file)"}));

    // Supervised, nothing else: no flag of any mode; a session id that looks like an option stays
    // the session's value.
    turn::LaunchInput plain;
    plain.text = "-x";
    plain.session_id = "--auto";
    MV_ASSERT_OK_AND_ASSIGN(args, launch_args(plain));
    EXPECT_EQ(args, (Args{"run", "--format", "json", "--thinking", "--session=--auto", "--", "-x"}));
    for (auto mode : {types::AccessMode::AutoAcceptEdits, types::AccessMode::Auto}) {
        plain.access_mode = mode;
        MV_ASSERT_OK_AND_ASSIGN(args, launch_args(plain));
        EXPECT_EQ(std::count(args.begin(), args.end(), "--auto"), 0);
    }
}

TEST_F(OpenCodeRunForm, ALongMessageFailsTheStartNamingTheLimit) {
    input.text = std::string(131'071, 'x');
    MV_EXPECT_OK(launch_args(input));
    input.text = std::string(140'000, 'x');
    auto args = launch_args(input);
    ASSERT_FALSE(args);
    EXPECT_EQ(args.error(), "The message is too long to hand to the OpenCode CLI (140000 bytes; at most 131071)");
    input.text = "ok";
    input.model = std::string(140'000, 'm');
    args = launch_args(input);
    ASSERT_FALSE(args);
    EXPECT_EQ(args.error(),
              "The value of --model is too long to hand to the OpenCode CLI (140000 bytes; at most 131063)");
}

TEST_F(OpenCodeRunForm, TheBridgeFormHasOneArgumentAndItsOwnParser) {
    set_cli_version(2);
    EXPECT_EQ(*launch_args(input), (Args{"--opencode-bridge"}));
    const std::string line = R"({"type":"session.text.delta","data":{"delta":"hi"}})";
    EXPECT_EQ(parsed(line), Lines{"text hi"});
    // The run form's own line means nothing there.
    EXPECT_EQ(parsed(R"({"type":"text","part":{"text":"hi"}})"), Lines{});
    set_cli_version(1);
    EXPECT_EQ(parsed(line), Lines{});
}

TEST_F(OpenCodeRunForm, Lines) {
    const struct {
        const char* line;
        Lines events;
    } cases[] = {
        {R"({"type":"text","part":{"text":" Hello \n"}})", {"text  Hello \n"}},
        {R"({"type":"text","part":{"text":" \n\t "}})", {}},
        {R"({"type":"text","part":{"text":5}})", {}},
        {R"({"type":"reasoning","part":{"text":"Thinking it over."}})", {"thinking Thinking it over."}},
        {R"({"type":"tool_use","part":{"id":"prt_1","callID":"call_1","tool":"bash","state":{"status":"completed",)"
         R"("input":{"command":"ls  -la","description":"List"},"output":"a\nb\n\n"}}})",
         {"toolStarted call_1 Bash \"ls -la\"", "toolFinished call_1 ok a\nb"}},
        {R"({"type":"tool_use","part":{"id":"prt_2","tool":"write","state":{"status":"completed",)"
         R"("input":{"filePath":"/p/src/a.txt","content":"x"},"output":""}}})",
         {"toolStarted prt_2 Write \"src/a.txt\"", "toolFinished prt_2 ok -", "file src/a.txt"}},
        {R"({"type":"tool_use","part":{"callID":"c","tool":"write","state":{"status":"completed",)"
         R"("input":{"filePath":"/elsewhere/b.txt"}}}})",
         {"toolStarted c Write \"/elsewhere/b.txt\"", "toolFinished c ok -", "file /elsewhere/b.txt"}},
        {R"({"type":"tool_use","part":{"callID":"c","tool":"edit","state":{"status":"error",)"
         R"("input":{"filePath":"/p/a.txt"},"error":"The user rejected permission to use this specific tool call."}}})",
         {"toolStarted c Edit \"a.txt\"",
          "toolFinished c error The user rejected permission to use this specific tool call."}},
        {R"({"type":"tool_use","part":{"callID":"c","tool":"patch","state":{"status":"completed",)"
         R"("input":{"path":"/p/b.txt"}}}})",
         {"toolStarted c Edit \"b.txt\"", "toolFinished c ok -", "file b.txt"}},
        {R"({"type":"tool_use","part":{"callID":"t","tool":"todowrite","state":{"status":"completed","input":)"
         R"({"todos":[{"content":"One","status":"completed"},{"content":"Two","status":"in_progress"},)"
         R"({"content":"Three","status":"pending"},{"status":"cancelled"}]},"output":"[]"}}})",
         {"toolStarted t TodoWrite \"\"", "toolFinished t ok []",
          "plan [One:done, Two:running, Three:pending, :pending]"}},
        {R"({"type":"tool_use","part":{"callID":"t","tool":"todowrite","state":{"input":{"todos":{}}}}})",
         {"toolStarted t TodoWrite \"\"", "toolFinished t ok -", "plan []"}},
        {R"({"type":"tool_use","part":{"callID":"g","tool":"mystery","state":{"input":{"pattern":"*.cpp"}}}})",
         {"toolStarted g mystery \"*.cpp\"", "toolFinished g ok -"}},
        {R"({"type":"tool_use","part":{"tool":"bash","state":{"status":"completed"}}})", {}},
        {R"({"type":"tool_use","part":{"callID":"c","state":{"status":"completed"}}})", {}},
        {R"({"type":"tool_use","part":{"callID":7,"id":"p","tool":"read","state":{"input":{"filePath":"/p/r"}}}})",
         {"toolStarted p Read \"r\"", "toolFinished p ok -"}},
        {R"({"type":"step_start","sessionID":"ses_2","part":{}})", {"session ses_2"}},
        {R"({"type":"step_start","sessionID":"ses_1","part":{}})", {}},
        {R"({"type":"step_start","sessionID":9})", {}},
        {R"({"type":"step_finish","part":{"id":"s1","tokens":{"input":10,"output":5,"reasoning":2,)"
         R"("cache":{"read":100,"write":3}}}})",
         {"usage s1 10/100/3/7 ctx 113 main"}},
        {R"({"type":"step_finish","part":{"id":"s1","tokens":{"input":-1,"output":2.5,"cache":"x"}}})",
         {"usage s1 0/0/0/0 ctx 0 main"}},
        {R"({"type":"step_finish","part":{"tokens":{"input":10}}})", {}},
        {R"({"type":"step_finish","part":{"id":"s1"}})", {}},
        {R"({"type":"error","error":{"name":"MessageAbortedError","data":{"message":"Aborted"}}})", {}},
        {R"({"type":"error","error":{"name":"APIError","message":"m","data":{"message":"The service is down"}}})",
         {"error The service is down"}},
        {R"({"type":"error","error":{"name":"APIError","message":"m"}})", {"error m"}},
        {R"({"type":"error","error":{"name":"UnknownError"}})", {"error UnknownError"}},
        {R"({"type":"error"})", {"error OpenCode reported an error"}},
        {R"({"type":"surprise","part":{"text":"x"}})", {}},
        {R"({"part":{"text":"x"}})", {}},
        {R"([1,2])", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parsed(c.line, "ses_1"), c.events) << c.line;
}

TEST_F(OpenCodeRunForm, ACallsStartTimeIsOpenCodesOwn) {
    auto events = tool_use_events(
        *json::parse(R"({"callID":"c","tool":"bash","state":{"status":"completed","time":{"start":1798000000123}}})"),
        "/p", "r1");
    ASSERT_EQ(events.size(), 2u);
    const auto& started = std::get<out::ToolStarted>(std::get<parsed::ServerEvent>(events[0]));
    EXPECT_EQ(started.messageId, "r1");
    EXPECT_EQ(started.tool.startedAt, 1798000000123u);
    EXPECT_EQ(started.tool.status, types::ToolStatus::Running);
}

TEST_F(OpenCodeRunForm, ToolNamesAndTexts) {
    const std::pair<const char*, const char*> names[] = {
        {"read", "Read"},
        {"edit", "Edit"},
        {"patch", "Edit"},
        {"write", "Write"},
        {"bash", "Bash"},
        {"shell", "Bash"},
        {"glob", "Glob"},
        {"grep", "Grep"},
        {"list", "LS"},
        {"task", "Task"},
        {"subagent", "Task"},
        {"skill", "Skill"},
        {"execute", "Execute"},
        {"webfetch", "WebFetch"},
        {"websearch", "WebSearch"},
        {"todowrite", "TodoWrite"},
        {"Bash", "Bash"},
        {"codesearch", "codesearch"},
        {"", ""},
    };
    for (const auto& [from, to] : names) EXPECT_EQ(tool_name(from), to) << from;
    EXPECT_EQ(todo_plan("write", *json::parse(R"({"todos":[{"content":"x"}]})"), "r"), std::nullopt);
    EXPECT_EQ(part_text(*json::parse(R"({"text":"  a "})")), "  a ");
    EXPECT_EQ(part_text(*json::parse(R"({"text":"\u3000\u00a0"})")), std::nullopt);
    EXPECT_EQ(part_text(json::Value()), std::nullopt);
}

TEST_F(OpenCodeRunForm, ALostSessionIsToldByItsLastErrorLine) {
    turn::LaunchInput with_session;
    with_session.session_id = "ses_gone";
    const std::string lost = "\x1b[91m\x1b[1mError: \x1b[0mSession not found\x1b[0m\n\n";
    EXPECT_TRUE(session_lost_at_end(lost, false, with_session));
    EXPECT_TRUE(session_lost_at_end("warming up\nError: Session not found", false, with_session));
    EXPECT_FALSE(session_lost_at_end(lost, true, with_session));
    EXPECT_FALSE(session_lost_at_end(lost, false, turn::LaunchInput{}));
    EXPECT_FALSE(session_lost_at_end("Error: Session not found\nError: something else\n", false, with_session));
    EXPECT_FALSE(session_lost_at_end("", false, with_session));
    EXPECT_FALSE(session_lost_at_end("\x1b[", false, with_session));
    EXPECT_FALSE(session_lost_at_end("Session not found, retrying\n", false, with_session));
}

TEST_F(OpenCodeRunForm, BridgeCommandNamesKeepOrderAndSkipOthers) {
    EXPECT_EQ(bridge::command_names(*json::parse(R"([{"name":"a"},{"name":5},{},"x",{"name":"b","x":1},{"name":""}])")),
              (Args{"a", "b", ""}));
    EXPECT_EQ(bridge::command_names(json::Value::object()), Args{});
}

class OpenCodeModels : public morvellan_test::OpenCodeTest {};

std::vector<std::string> ids(const std::vector<cli_info::ModelOption>& models) {
    std::vector<std::string> found;
    for (const auto& model : models) {
        EXPECT_EQ(model.id, model.label);
        EXPECT_FALSE(model.defaultModel || model.efforts || model.contextWindow || model.isLegacy);
        found.push_back(model.label);
    }
    return found;
}

TEST_F(OpenCodeModels, LinesWithASlashAndNoBlank) {
    const fs::path cli = test_dir() / "bin" / "opencode";
    write_script(cli,
                 "[ \"$1\" = models ] || exit 9\n"
                 "printf 'Available models\\n\\n  prov/a  \\r\\np/q r\\np/\\302\\240q\\nprov/a\\r\\nx/y\\n\\tz/w'\n");
    use(cli);
    EXPECT_EQ(ids(list_models()), (Args{"prov/a", "prov/a", "x/y", "z/w"}));
    write_script(cli, "echo prov/a\nexit 1\n");
    EXPECT_TRUE(list_models().empty());
    use(test_dir() / "bin" / "none");
    EXPECT_TRUE(list_models().empty());
}

TEST_F(OpenCodeModels, TheRealCliListsTheStandInsModel) {
    MV_USE_REAL_OPENCODE(cli);
    write_standin_config("http://127.0.0.1:9/v1");
    const auto listed = ids(list_models());
    EXPECT_NE(std::find(listed.begin(), listed.end(), "standin/test-model"), listed.end())
        << ::testing::PrintToString(listed);
    for (const auto& id : listed) EXPECT_NE(id.find('/'), std::string::npos) << id;
}

}  // namespace
}  // namespace morvellan_server::provider::opencode
