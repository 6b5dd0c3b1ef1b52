#include "provider/api/turn/turn.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "folders.h"
#include "harness/tools/computer_use_switch/computer_use_switch.h"
#include "json/codec.h"
#include "json/value.h"
#include "provider/api/bridge/bridge_child.h"
#include "provider/api/config/provider_fixture.h"
#include "provider/api/config/provider_list.h"
#include "provider/api/request.h"
#include "provider/mcp/pool/api_turn_tools.h"
#include "support/parsed_events.h"
#include "support/result_assert.h"
#include "support/test_dir.h"
#include "utf8/utf8.h"

namespace morvellan_server::provider::api::turn {
namespace {

using provider::turn::LaunchInput;
namespace child = morvellan_test::bridge_child;

json::Value connection() {
    return json::Value{{"apiKey", "K"},
                       {"baseUrl", "https://api.example/v1"},
                       {"headers", {{"X-Org", "H"}}},
                       {"model", "gpt-x"},
                       {"preset", "openai"},
                       {"provider", "Example"},
                       {"systemPrompt", "Be kind."}};
}

types::AgentHook hook(types::HookEvent event, std::string command) {
    types::AgentHook h;
    h.event = event;
    h.matcher = "bash";
    h.action = types::CommandAction{std::move(command)};
    h.timeoutSecs = 5;
    return h;
}

LaunchInput full_launch() {
    LaunchInput input;
    input.session_id = "s-1";
    input.effort = "high";
    input.system_prompt = "Work in small steps.";
    input.cwd = "/work/proj";
    input.text = "Look at this";
    input.attachments = {{types::AttachmentKind::File, "/work/proj/a.txt", "a.txt"}};
    input.images = {{"image/png", "AA=="}};
    input.hooks = {hook(types::HookEvent::SessionStart, "start"), hook(types::HookEvent::PreToolUse, "pre"),
                   hook(types::HookEvent::Stop, "stop"), hook(types::HookEvent::PostToolUse, "post")};
    input.compact_window = 64000;
    input.access_mode = types::AccessMode::AutoAcceptEdits;
    input.plan_mode = true;
    return input;
}

std::string sessions_dir() { return (morvellan_server::folders().data / "api-sessions").string(); }

TEST(ApiTurnLines, FullLaunchGolden) {
    const mcp::McpTool tool{"mcp__files__read", "files", "read", "Reads", json::Value{{"type", "object"}}, true};
    const json::Value vision = {{"apiKey", "V"},
                                {"baseUrl", "http://127.0.0.1:9/v1"},
                                {"headers", json::Value::object()},
                                {"model", "see"},
                                {"preset", "custom"},
                                {"provider", "Local"},
                                {"systemPrompt", ""}};
    const std::string line = request_line(full_launch(), connection(), std::make_optional(vision), {tool}, true);
    const std::string expected =
        R"({"apiKey":"K","baseUrl":"https://api.example/v1","command":null,"compactWindow":64000,"computerUse":true,)"
        R"("effort":"high",)"
        R"("headers":{"X-Org":"H"},"hooks":[{"action":{"command":"pre","type":"command"},"event":"preToolUse",)"
        R"("matcher":"bash","timeoutSecs":5},{"action":{"command":"post","type":"command"},)"
        R"("event":"postToolUse","matcher":"bash","timeoutSecs":5}],"images":[{"data":"AA==",)"
        R"("mediaType":"image/png"}],"imagesOk":false,"instructions":"Work in small steps.","mcpTools":[)"
        R"({"description":"Reads","name":"mcp__files__read","parameters":{"type":"object"},"readOnly":true,)"
        R"("server":"files","tool":"read"}],"mode":"auto-accept-edits","model":"gpt-x","plan":true,)"
        R"("preset":"openai","provider":"Example","root":"/work/proj","sessionId":"s-1","sessionsDir":)" +
        json::write_text(json::Value(sessions_dir())) +
        R"x(,"systemPrompt":"Be kind.","text":"Look at this\n\nAttached:\n- /work/proj/a.txt (file)",)x"
        R"("vision":{"apiKey":"V","baseUrl":"http://127.0.0.1:9/v1","headers":{},"model":"see",)"
        R"("preset":"custom","provider":"Local","systemPrompt":""}})";
    EXPECT_EQ(line, expected);
    EXPECT_EQ(json::parse(line).value().size(), 23u);
    // The bridge reads it back whole.
    MV_ASSERT_OK_AND_ASSIGN(const Request read, Request::from_json(line + "\n"));
    EXPECT_EQ(read.vision, (Vision{"http://127.0.0.1:9/v1", "V", {}, "see", "Local"}));
    EXPECT_EQ(read.mcpTools, std::vector<mcp::McpTool>{tool});
    EXPECT_EQ(read.hooks.size(), 2u);
    EXPECT_TRUE(read.computerUse);
}

TEST(ApiTurnLines, NothingOptional) {
    LaunchInput input;
    input.cwd = "/w";
    input.text = "hi";
    const json::Value line = json::parse(request_line(input, connection(), std::nullopt, {}, false)).value();
    for (const char* none : {"command", "effort", "instructions", "sessionId", "vision"})
        EXPECT_TRUE(line[none].is_null()) << none;
    EXPECT_EQ(line["imagesOk"], true);
    EXPECT_EQ(line["images"], json::Value::array());
    EXPECT_EQ(line["mcpTools"], json::Value::array());
    EXPECT_EQ(line["hooks"], json::Value::array());
    EXPECT_EQ(line["compactWindow"], 0);
    EXPECT_EQ(line["mode"], "supervised");
    EXPECT_EQ(line["plan"], false);
    EXPECT_EQ(line["computerUse"], false);
}

TEST(ApiTurnLines, CompactCommand) {
    struct Case {
        std::string text;
        bool attached;
        json::Value command;
    };
    const Case cases[] = {
        {"/compact", false, "compact"},   {" \t/compact\n ", false, "compact"}, {"/compact", true, nullptr},
        {"/compact now", false, nullptr}, {"/Compact", false, nullptr},
    };
    for (const auto& c : cases) {
        LaunchInput input;
        input.text = c.text;
        if (c.attached) input.attachments = {{types::AttachmentKind::Folder, "/w/src", "src"}};
        const json::Value line = json::parse(request_line(input, connection(), std::nullopt, {}, false)).value();
        EXPECT_EQ(line["command"], c.command) << c.text;
        if (c.attached) {
            EXPECT_EQ(line["text"], "/compact\n\nAttached:\n- /w/src (folder)");
        }
    }
}

TEST(ApiTurnLines, ErrorLineWhenTheModelDoesNotResolve) {
    // No provider is configured in a test's empty home.
    LaunchInput input;
    input.text = "hi";
    const std::string line = start_turn(input);
    const json::Value value = json::parse(line).value();
    ASSERT_EQ(value.size(), 1u) << line;
    EXPECT_TRUE(value["error"].is_string());
    EXPECT_EQ(read_first_line(line).error(), value["error"].get<std::string>());
}

// Two saved providers: main/gpt, the first (so the default) model, and vis/see with a key.
void save_two_providers() {
    morvellan_test::without_bus();
    morvellan_test::use_config_folder();
    MV_ASSERT_OK(config::save_provider(morvellan_test::api_provider("", "Main", "https://main.example/v1", {"gpt"}),
                                       config::KeepKey{}));
    MV_ASSERT_OK(config::save_provider(morvellan_test::api_provider("", "Vis", "http://127.0.0.1:9/v1", {"see"}),
                                       config::SetKey{"sk-v"}));
}

TEST(ApiTurnLines, VisionDecision) {
    save_two_providers();
    struct Case {
        std::optional<std::string> model;
        std::optional<std::string> vision;
        std::string expected;  // the vision model's id, or null
    };
    const Case cases[] = {
        {"main/gpt", std::nullopt, "null"},
        {"main/gpt", "main/gpt", "null"},
        // The chat's model is the default one, and the vision model names that same text.
        {std::nullopt, "main/gpt", "null"},
        {"main/gpt", "nowhere/see", "null"},
        {"main/gpt", "vis/see", R"("see")"},
        {std::nullopt, "vis/see", R"("see")"},
    };
    for (const auto& c : cases) {
        LaunchInput input;
        input.model = c.model;
        input.vision_model = c.vision;
        input.text = "see this";
        const json::Value line = json::parse(start_turn(input)).value();
        ASSERT_FALSE(line.contains("error")) << line.dump();
        const json::Value& vision = line["vision"];
        EXPECT_EQ(vision.is_null() ? "null" : vision["model"].dump(), c.expected) << c.vision.value_or("-");
        EXPECT_EQ(line["imagesOk"], vision.is_null());
        if (!vision.is_null()) {
            EXPECT_EQ(vision.size(), 7u);
            EXPECT_EQ(vision["apiKey"], "sk-v");
            EXPECT_EQ(vision["provider"], "Vis");
        }
        EXPECT_EQ(line["model"], "gpt");
    }
    // A chat model that does not resolve: only the error line, in the resolver's words.
    LaunchInput lost;
    lost.model = "nowhere/gpt";
    lost.vision_model = "vis/see";
    EXPECT_EQ(start_turn(lost), R"({"error":"No API provider has the model nowhere/gpt"})");
}

TEST(ApiTurnLines, TheBridgesCatalogueTakesWhatTheMcpBudgetLeavesInBothStates) {
    namespace switch_ = harness::tools::computer_use_switch;
    struct Restore {
        bool was = switch_::computer_use_enabled();
        ~Restore() { switch_::set_computer_use_enabled(was); }
    } restore;
    save_two_providers();
    for (const bool on : {false, true}) {
        SCOPED_TRACE(on ? "on" : "off");
        // The application's switch as the settings keep it; the child's own starts off.
        switch_::set_computer_use_enabled(on);
        const std::size_t budget = mcp::pool::mcp_tool_budget();
        LaunchInput input;
        input.cwd = (morvellan_test::test_dir() / "project").string();
        input.text = "hello";
        const child::Run run = child::run("echo", start_turn(input) + "\n");
        ASSERT_EQ(child::types(run), (std::vector<std::string>{"test.turn", "test.closed"}));
        const json::Value& tools = run.events[0]["tools"];
        EXPECT_EQ(tools.size() + budget, mcp::pool::kToolLimit);
        std::size_t computer = 0;
        for (const json::Value& name : tools) computer += name.get<std::string>().starts_with("computer_") ? 1 : 0;
        EXPECT_EQ(computer, on ? 6u : 0u);
        const std::string prompt = run.events[0].value("systemPrompt", std::string());
        EXPECT_EQ(prompt.find("Computer use is on.") != std::string::npos, on) << prompt;
    }
}

TEST(ApiTurnLines, ADataFolderThatIsNotUtf8GivesTheErrorLine) {
    const std::filesystem::path data = morvellan_test::test_dir() / "data-\xFF";
    ASSERT_TRUE(morvellan_server::set_folders({.config = morvellan_test::test_dir() / "config", .data = data}));
    save_two_providers();
    LaunchInput input;
    input.text = "hi";
    const json::Value line = json::parse(start_turn(input)).value();
    ASSERT_EQ(line.size(), 1u) << line.dump();
    EXPECT_TRUE(line["error"].get<std::string>().starts_with("The data folder's path is not UTF-8 text"));
    EXPECT_TRUE(utf8::is_valid(line["error"].get<std::string>()));
}

TEST(ApiTurnLines, InputLines) {
    const std::vector<ImageIn> image{{"image/jpeg", "/9j/"}};
    const std::pair<std::string, std::string> cases[] = {
        {send_input(" /compact\n", {}), R"({"type":"compact"})"},
        {send_input("/compact", image),
         R"({"images":[{"data":"/9j/","mediaType":"image/jpeg"}],"text":"/compact","type":"steer"})"},
        {send_input("  go on \n", {}), R"({"images":[],"text":"  go on \n","type":"steer"})"},
        {answer_request(json::Value{{"id", "call_1"}}, true, {}),
         R"({"allow":true,"answers":{},"id":"call_1","type":"reply"})"},
        {answer_request(json::Value::object(), false, {}), R"({"allow":false,"answers":{},"id":null,"type":"reply"})"},
        {answer_request(nullptr, false, {}), R"({"allow":false,"answers":{},"id":null,"type":"reply"})"},
        {answer_request(json::Value{{"id", 7}}, true, {{"q1", {"b"}}, {"q0", {"a", "c"}}}),
         R"({"allow":true,"answers":{"q0":["a","c"],"q1":["b"]},"id":7,"type":"reply"})"},
        {reply_tool_output(json::Value{{"x", 1}}, true, "MCP tools are not available yet"),
         R"({"error":true,"id":{"x":1},"output":"MCP tools are not available yet","type":"reply"})"},
        {reply_tool_output("c", false, "line\n\"q\""),
         R"({"error":false,"id":"c","output":"line\n\"q\"","type":"reply"})"},
        {set_compact_window(18446744073709551615u), R"({"type":"compactWindow","window":18446744073709551615})"},
    };
    for (const auto& [line, expected] : cases) EXPECT_EQ(line, expected);
}

TEST(ApiTurnLines, RedactedForTheLogs) {
    const json::Value vision = {{"apiKey", "VKEY"},  {"baseUrl", "http://v"}, {"headers", {{"X-V", "VHEAD"}}},
                                {"model", "see"},    {"preset", "custom"},    {"provider", "V"},
                                {"systemPrompt", ""}};
    const std::string line = request_line(full_launch(), connection(), std::make_optional(vision), {}, false);
    const auto shown = redact(line);
    ASSERT_TRUE(shown.has_value());
    for (const char* secret : {"\"K\"", "\"H\"", "VKEY", "VHEAD"}) EXPECT_EQ(shown->find(secret), std::string::npos);
    EXPECT_NE(shown->find(R"("apiKey":"[redacted]")"), std::string::npos);
    EXPECT_NE(shown->find("Look at this"), std::string::npos);
    // Lines without them are shown as they are.
    EXPECT_EQ(redact(send_input("my \"apiKey\" is", {})), std::nullopt);
    EXPECT_EQ(redact(set_compact_window(5)), std::nullopt);
    // Deeper than the reader takes: not shown at all.
    const std::string deep = R"({"apiKey":"K","x":)" + std::string(200, '[') + std::string(200, ']') + "}";
    EXPECT_EQ(redact(deep), "[redacted]");
}

std::vector<std::string> parsed_line(const std::string& text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value) << text;
    return morvellan_test::describe(parse_line(*value, {}, "r1"));
}

TEST(ApiTurnParse, EveryKind) {
    struct Row {
        std::string line;
        std::vector<std::string> events;
    };
    const Row rows[] = {
        {R"({"delta":"Hel","type":"api.text"})", {"text Hel"}},
        {R"({"type":"api.text"})", {"text "}},
        {R"({"delta":" hmm ","type":"api.reasoning"})", {"thinking  hmm "}},
        {R"({"id":"t1","name":"read_file","summary":"src/a.c","type":"api.tool"})",
         {R"(toolStarted t1 Read "src/a.c")"}},
        {R"({"id":"t2","name":"mcp__s__x","type":"api.tool"})", {R"(toolStarted t2 mcp__s__x "")"}},
        {R"({"error":false,"id":"t1","output":"ok\n","path":"src/a.c","type":"api.tool_done"})",
         {"toolFinished t1 ok ok", "file src/a.c"}},
        {R"({"error":"true","id":"t1","output":"no","type":"api.tool_done"})", {"toolFinished t1 ok no"}},
        {R"({"error":true,"id":"t1","output":"bad","path":5,"type":"api.tool_done"})", {"toolFinished t1 error bad"}},
        {R"({"text":"1. do it","type":"api.plan"})", {"planProposed 1. do it"}},
        {R"({"steps":[{"status":"completed","text":"a"},{"status":"in_progress","text":"b"},)"
         R"({"status":"Done","text":"c"},{"status":"done"},{"status":"running","text":"e"},5],"type":"api.todos"})",
         {"plan [a:done, b:running, c:pending, :done, e:running, :pending]"}},
        {R"({"steps":{},"type":"api.todos"})", {"plan []"}},
        {R"({"detail":"rm -rf\n  build","id":"c1","kind":"command","resources":["", "  ", 3, "rm -rf build"],)"
         R"("title":"Run a command","type":"api.check"})",
         {R"(check Run a command | rm -rf build | command rm -rf build | {"id":"c1"})"}},
        {R"({"id":"c2","kind":{"edit":null},"resources":"x","title":"Edit","type":"api.check"})",
         {R"(check Edit |  | edit | {"id":"c2"})"}},
        // A check of no known kind is asked, never let through.
        {R"({"id":"c3","kind":"delete","title":"Odd","type":"api.check"})", {"approval Odd | "}},
        {R"({"id":"c4","title":"No kind","type":"api.check"})", {"approval No kind | "}},
        {R"({"detail":"/etc/hosts","id":"a1","kind":"folder","resources":["/etc"],"title":"Read outside",)"
         R"("type":"api.approval"})",
         {"approval Read outside | /etc/hosts | folder /etc"}},
        {R"({"id":"a2","kind":"Folder","title":"T","type":"api.approval"})", {"approval T | "}},
        {R"({"id":"q","questions":[{"header":"H","id":"q0","multiSelect":true,"options":[{"description":"d",)"
         R"("label":"A"},7],"question":"Which?"},"odd"],"type":"api.question"})",
         {"approval Question | Which? | 2 questions"}},
        {R"({"id":"q","type":"api.question"})", {"approval Question | "}},
        {R"({"arguments":{"path":"a"},"id":"m1","server":"files","tool":"read","type":"api.mcp_call"})",
         {R"(job files read "m1" {"path":"a"})"}},
        {R"({"type":"api.mcp_call"})", {"job   null null"}},
        {R"({"cacheRead":2,"cacheWrite":1,"context":40,"id":"u1","input":10,"output":5,"type":"api.usage"})",
         {"usage u1 10/2/1/5 ctx 40 main"}},
        {R"({"id":"u2","input":-3,"output":2.5,"context":"9","type":"api.usage"})", {"usage u2 0/0/0/0 ctx 0 main"}},
        {R"({"attempt":2,"max":5,"reason":"429","type":"api.retry"})", {"retrying 429 2/5"}},
        {R"({"type":"api.retry"})", {"retrying  1/3"}},
        {R"({"attempt":-1,"max":4294967296,"type":"api.retry"})", {"retrying  1/3"}},
        {R"({"message":"Could not reach X","type":"api.error"})", {"error Could not reach X"}},
        {R"({"id":"0b1e5d0a-4d5c-4b4f-9a51-5d7b1e0c9f00","type":"api.session"})",
         {"session 0b1e5d0a-4d5c-4b4f-9a51-5d7b1e0c9f00"}},
        {R"({"type":"api.session_lost"})", {"sessionLost"}},
        {R"({"type":"api.steered"})", {"steerAccepted"}},
        {R"({"commands":[{"description":"d"},{"name":"compact"},{"name":5}],"type":"api.commands"})",
         {"slash compact"}},
        {R"({"commands":null,"type":"api.commands"})", {"slash"}},
        {R"({"type":"api.compacting"})", {"compacting"}},
        {R"({"summary":"so far","type":"api.compacted"})", {"compacted so far"}},
        {R"({"summary":1,"type":"api.compacted"})", {"compacted -"}},
        // Nothing for a type that is missing, no string, or unknown.
        {R"({"type":"api.texts"})", {}},
        {R"({"type":"API.TEXT","delta":"x"})", {}},
        {R"({"type":5})", {}},
        {R"({"delta":"x"})", {}},
        {R"(["api.text"])", {}},
        {R"("api.text")", {}},
    };
    for (const auto& row : rows) EXPECT_EQ(parsed_line(row.line), row.events) << row.line;
}

TEST(ApiTurnParse, RecordsInDetail) {
    auto one = [](const std::string& text) { return parse_line(json::parse(text).value(), {}, "r1").at(0); };
    const auto question = std::get<parsed::ApprovalRequest>(
        one(R"({"id":"call_9","questions":[{"header":"H","id":"q0","multiSelect":true,"options":[)"
            R"({"description":"d","label":"A"},7,{"label":1}],"question":"Which?"},"odd"],"type":"api.question"})"));
    ASSERT_EQ(question.questions.size(), 2u);
    EXPECT_EQ(question.questions[0], (types::Question{"q0", "H", "Which?", {{"A", "d"}, {"", ""}, {"", ""}}, true}));
    EXPECT_EQ(question.questions[1], types::Question{});
    EXPECT_EQ(question.replyKey, (json::Value{{"id", "call_9"}}));
    EXPECT_FALSE(question.target);

    const auto approval = std::get<parsed::ApprovalRequest>(one(R"({"title":"T","type":"api.approval"})"));
    EXPECT_EQ(approval.replyKey, (json::Value{{"id", nullptr}}));

    const auto commands = std::get<parsed::SlashCommands>(
        one(R"({"commands":[{"description":"Summarize","name":"compact"},{"description":2,"name":"x"}],)"
            R"("type":"api.commands"})"));
    EXPECT_EQ(commands.commands, (std::vector<types::ProviderSlashCommand>{{"compact", "Summarize"}, {"x", {}}}));

    const auto call = std::get<parsed::JobRequest>(
        one(R"({"arguments":[1,{"a":null}],"id":{"n":1},"server":"s","tool":"t","type":"api.mcp_call"})"));
    EXPECT_EQ(call.id, (json::Value{{"n", 1}}));
    EXPECT_EQ(call.arguments, json::parse(R"([1,{"a":null}])").value());

    // The unknown-kind check asks with the line's own id as its reply key.
    const auto asked =
        std::get<parsed::ApprovalRequest>(check_event(json::parse(R"({"id":42,"kind":"delete"})").value()));
    EXPECT_EQ(asked.replyKey, (json::Value{{"id", 42}}));
    EXPECT_TRUE(asked.questions.empty());
}

TEST(ApiTurnProbe, OverSavedProviders) {
    morvellan_test::use_config_folder();
    using morvellan_test::api_provider;
    const auto status = [] {
        probe::AgentStatus s{.kind = types::AgentKind::Api};
        probe(s);
        return std::to_string(s.installed) + std::to_string(s.signedIn) + " " + s.detail;
    };
    EXPECT_EQ(status(), "00 Add a provider in Settings → API Providers");
    auto a = api_provider("a", "A", "http://a"), b = api_provider("b", "B", "http://b"),
         c = api_provider("c", "C", "http://c");
    b.enabled = false;
    MV_ASSERT_OK(config::save_providers({a, b, c}));
    EXPECT_EQ(status(), "11 2 providers");
    a.enabled = c.enabled = false;
    MV_ASSERT_OK(config::save_providers({a, b, c}));
    EXPECT_EQ(status(), "00 Every API provider is turned off");
}

TEST(ApiTurnProbe, CountsTheEnabledProviders) {
    const auto with = [](std::vector<bool> enabled) {
        std::vector<config::ApiProvider> providers;
        for (bool on : enabled) providers.push_back({.id = "p", .name = "P", .enabled = on});
        probe::AgentStatus status{.kind = types::AgentKind::Api, .version = "kept"};
        probe_providers(providers, status);
        return std::to_string(status.installed) + std::to_string(status.signedIn) + " " + status.detail + " " +
               status.version.value_or("-");
    };
    EXPECT_EQ(with({}), "00 Add a provider in Settings → API Providers kept");
    EXPECT_EQ(with({false, false, false}), "00 Every API provider is turned off kept");
    EXPECT_EQ(with({true, false, true}), "11 2 providers kept");
    EXPECT_EQ(with({false, true}), "11 1 provider kept");
    EXPECT_EQ(with(std::vector<bool>(12, true)), "11 12 providers kept");
}

}  // namespace
}  // namespace morvellan_server::provider::api::turn
