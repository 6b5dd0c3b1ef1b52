#include "provider/api/request.h"

#include <gtest/gtest.h>

#include <string>

#include "json/codec.h"
#include "support/record_cases.h"
#include "support/result_assert.h"

namespace morvellan_server::provider::api {
namespace {

using morvellan_test::Case;
using morvellan_test::from_text;
using morvellan_test::Position;

// The nine members without a default, in the object form, with `more` before the closing brace.
std::string required_object(const std::string& more = "") {
    return R"({"baseUrl":"http://h/v1","model":"m","provider":"P","root":"/w","sessionsDir":"/d/api-sessions",)"
           R"("text":"hi","imagesOk":true,"mode":"auto","plan":false)" +
           more + "}";
}

// The first n members in the array form.
std::string first_members(int n) {
    const char* const members[] = {
        R"("http://h")",
        "null",
        "{}",
        R"("m")",
        R"("P")",
        R"("/w")",
        R"("/d")",
        "null",
        R"("hi")",
        "[]",
        "true",
        "null",
        R"("supervised")",
        "false",
        R"("high")",
        "7",
        "null",
        R"("")",
        "null",
        "[]",
        "[]",
        "true",
        "0",
    };
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + std::string(members[i]);
    return out + "]";
}

std::string read_error(const std::string& line) {
    auto r = Request::from_json(line);
    return r ? "read" : morvellan_test::without_position(r.error());
}

TEST(BridgeRequest, RequiredMembersOnly) {
    MV_ASSERT_OK_AND_ASSIGN(const Request r, Request::from_json(required_object()));
    const Request expected{.baseUrl = "http://h/v1",
                           .model = "m",
                           .provider = "P",
                           .root = "/w",
                           .sessionsDir = "/d/api-sessions",
                           .text = "hi",
                           .imagesOk = true,
                           .mode = types::AccessMode::Auto};
    EXPECT_EQ(r, expected);
    EXPECT_FALSE(r.apiKey || r.sessionId || r.vision || r.effort || r.instructions || r.command);
    EXPECT_TRUE(r.headers.empty() && r.images.empty() && r.mcpTools.empty() && r.hooks.empty());
    EXPECT_EQ(r.compactWindow, 0u);
    EXPECT_EQ(r.systemPrompt, "");
    EXPECT_FALSE(r.computerUse);  // an older line means off
}

TEST(BridgeRequest, AsTheApplicationWritesIt) {
    const std::string line =
        R"({"apiKey":"K","baseUrl":"https://api.example/v1","command":null,"compactWindow":128000,"effort":"low",)"
        R"("headers":{"X-A":"1"},"hooks":[{"action":{"command":"echo","type":"command"},"event":"preToolUse",)"
        R"("matcher":"bash","timeoutSecs":5}],"images":[{"data":"AA==","mediaType":"image/png"}],"imagesOk":false,)"
        R"("instructions":"be brief","mcpTools":[{"description":"d","name":"mcp__s__t","parameters":null,)"
        R"("readOnly":true,"server":"s","tool":"t"}],"mode":"full-access","model":"gpt","plan":true,)"
        R"("preset":"openai","provider":"Open","root":"/w","sessionId":"s-1","sessionsDir":"/d","systemPrompt":"sp",)"
        R"("text":"hello","vision":{"apiKey":"V","baseUrl":"http://v","headers":{},"model":"see","preset":"custom",)"
        R"("provider":"Vis","systemPrompt":"ignored"}})"
        "\n";
    MV_ASSERT_OK_AND_ASSIGN(const Request r, Request::from_json(line));
    EXPECT_EQ(r.apiKey, "K");
    EXPECT_EQ(r.headers, (std::map<std::string, std::string>{{"X-A", "1"}}));
    EXPECT_EQ(r.compactWindow, 128000u);
    EXPECT_EQ(r.effort, "low");
    ASSERT_EQ(r.hooks.size(), 1u);
    EXPECT_EQ(r.hooks[0].event, types::HookEvent::PreToolUse);
    EXPECT_EQ(r.images, (std::vector<ImageIn>{{"image/png", "AA=="}}));
    EXPECT_EQ(r.instructions, "be brief");
    ASSERT_EQ(r.mcpTools.size(), 1u);
    EXPECT_TRUE(r.mcpTools[0].parameters.is_null());
    EXPECT_EQ(r.mode, types::AccessMode::FullAccess);
    EXPECT_TRUE(r.plan);
    EXPECT_EQ(r.sessionId, "s-1");
    EXPECT_EQ(r.systemPrompt, "sp");
    EXPECT_EQ(r.vision, (Vision{"http://v", "V", {}, "see", "Vis"}));
}

TEST(BridgeRequest, ObjectForm) {
    const auto same_as_required = [](const std::string& more) {
        auto a = Request::from_json(required_object(more));
        auto b = Request::from_json(required_object());
        return a && b && *a == *b;
    };
    EXPECT_TRUE(same_as_required(R"(,"apiKey":null)"));
    EXPECT_TRUE(same_as_required(R"(,"compactWindow":0)"));
    EXPECT_TRUE(same_as_required(R"(,"computerUse":false)"));
    EXPECT_TRUE(Request::from_json(required_object(R"(,"computerUse":true)")).value().computerUse);
    EXPECT_TRUE(same_as_required(R"(,"BaseUrl":5,"x":[{"y":null}],"x":1)"));
    EXPECT_EQ(Request::from_json(required_object(R"(,"apiKey":"")")).value().apiKey, "");
    EXPECT_EQ(Request::from_json(required_object(R"(,"headers":{"H":"1","H":"2"})")).value().headers,
              (std::map<std::string, std::string>{{"H", "2"}}));

    const std::pair<std::string, std::string> refused[] = {
        {required_object(R"(,"text":"hi")"), "duplicate field `text`"},
        {R"({"baseUrl":"u","model":"m","provider":"P","root":"/w","sessionsDir":"/d","text":"t","imagesOk":true})",
         "missing field `mode`"},
        {R"({"BaseUrl":"u","model":"m","provider":"P","root":"/w","sessionsDir":"/d","text":"t","imagesOk":true,)"
         R"("mode":"auto","plan":true})",
         "missing field `baseUrl`"},
        {required_object(R"(,"compactWindow":-1)"), "invalid value: integer `-1`, expected u64"},
        {required_object(R"(,"compactWindow":1.5)"), "invalid type: floating point `1.5`, expected u64"},
        {required_object(R"(,"compactWindow":null)"), "invalid type: null, expected u64"},
        {required_object(R"(,"computerUse":1)"), "invalid type: integer `1`, expected a boolean"},
        {required_object(R"(,"headers":null)"), "invalid type: null, expected a map"},
        {required_object(R"(,"headers":{"H":1})"), "invalid type: integer `1`, expected a string"},
        {required_object(R"(,"images":null)"), "invalid type: null, expected a sequence"},
        {required_object(R"(,"effort":5)"), "invalid type: integer `5`, expected a string"},
        {R"({"baseUrl":"u","model":"m","provider":"P","root":"/w","sessionsDir":"/d","text":"t","imagesOk":true,)"
         R"("mode":"Auto","plan":true})",
         "unknown variant `Auto`, expected one of `supervised`, `auto-accept-edits`, `auto`, `full-access`"},
        {required_object(R"(,"vision":5)"), "invalid type: integer `5`, expected struct Vision with 5 elements"},
        {required_object(R"(,"x":[1,})"), "expected value"},
        {R"({"baseUrl":"u","model":"m","provider":"P","root":"/w","sessionsDir":"/d","text":"t","imagesOk":1})",
         "invalid type: integer `1`, expected a boolean"},
        {"", "EOF while parsing a value"},
        {" \t\r\n", "EOF while parsing a value"},
        {"null", "invalid type: null, expected struct Request with 22 elements"},
        {R"("text")", R"(invalid type: string "text", expected struct Request with 22 elements)"},
        {required_object() + " x", "trailing characters"},
    };
    for (const auto& [line, error] : refused) EXPECT_EQ(read_error(line), error) << line;
    // Lines and columns count from 1; the column is the last one read.
    EXPECT_EQ(Request::from_json("\n\n  null").error(),
              "invalid type: null, expected struct Request with 22 elements at line 3 column 6");
}

TEST(BridgeRequest, ArrayForm) {
    const std::pair<std::string, std::string> cases[] = {
        {first_members(2), "err invalid length 3, expected struct Request with 22 elements"},
        {first_members(12), "err invalid length 12, expected struct Request with 22 elements"},
        {first_members(14), "err invalid length 14, expected struct Request with 22 elements"},
        {first_members(23), "err trailing characters"},
        {"[\"http://h\",]", "err trailing comma"},
    };
    for (const auto& [input, outcome] : cases) EXPECT_EQ(from_text<Request>(input, Position::Drop), outcome) << input;

    MV_ASSERT_OK_AND_ASSIGN(const Request fifteen, Request::from_json(first_members(15)));
    EXPECT_EQ(fifteen.effort, "high");
    EXPECT_EQ(fifteen.compactWindow, 0u);
    EXPECT_FALSE(fifteen.instructions || fifteen.command);
    EXPECT_FALSE(fifteen.computerUse);
    MV_ASSERT_OK_AND_ASSIGN(const Request older, Request::from_json(first_members(21)));
    EXPECT_EQ(older.compactWindow, 7u);
    EXPECT_EQ(older.mode, types::AccessMode::Supervised);
    EXPECT_FALSE(older.computerUse);
    MV_ASSERT_OK_AND_ASSIGN(const Request all, Request::from_json(first_members(22)));
    EXPECT_TRUE(all.computerUse);
}

TEST(BridgeRequest, LineEnds) {
    MV_EXPECT_OK(Request::from_json(required_object() + "\r\n"));
    MV_EXPECT_OK(Request::from_json(" \t" + required_object() + "\n"));
    EXPECT_EQ(read_error(required_object() + "\r\n{}"), "trailing characters");
}

// The record counts as the first level, the tool list the second and a tool the third.
std::string tool_with_parameters_depth(int levels) {
    return required_object(R"(,"mcpTools":[{"name":"n","server":"s","tool":"t","description":"d","parameters":)" +
                           std::string(levels, '[') + std::string(levels, ']') + R"(,"readOnly":false}])");
}

TEST(BridgeRequest, NestingLimit) {
    MV_ASSERT_OK_AND_ASSIGN(const Request deepest, Request::from_json(tool_with_parameters_depth(127 - 3)));
    ASSERT_EQ(deepest.mcpTools.size(), 1u);
    EXPECT_TRUE(deepest.mcpTools[0].parameters.is_array());
    EXPECT_EQ(read_error(tool_with_parameters_depth(128 - 3)), "recursion limit exceeded");
    // A member the record does not know is skipped whatever its depth, without recursion.
    const std::string skipped = std::string(100000, '[') + std::string(100000, ']');
    MV_EXPECT_OK(Request::from_json(required_object(R"(,"unknown":)" + skipped)));
    MV_EXPECT_OK(Request::from_json(R"({"extra":{"a":)" + skipped + "}," + required_object().substr(1)));
}

TEST(BridgeRequest, LargeLine) {
    // A 20 MiB message with escapes, as a long paste would give.
    std::string text;
    text.reserve(20u << 20);
    while (text.size() < (20u << 20)) text += "line \\\"quoted\\\" caf\\u00e9\\n";
    const std::string line = R"({"baseUrl":"u","model":"m","provider":"P","root":"/w","sessionsDir":"/d","text":")" +
                             text + R"(","imagesOk":true,"mode":"auto","plan":false})";
    MV_ASSERT_OK_AND_ASSIGN(const Request r, Request::from_json(line));
    EXPECT_TRUE(r.text.starts_with("line \"quoted\" caf\xC3\xA9\n"));
}

TEST(BridgeRequest, FirstLine) {
    EXPECT_EQ(read_first_line(std::nullopt).error(), "The API agent got no turn");
    const std::string no_model = "Add a model to an API provider in Settings \xE2\x86\x92 API Providers first";
    EXPECT_EQ(read_first_line(R"({"error":")" + no_model + "\"}\n").error(), no_model);
    // An error member that is no string is no error line; the request reader refuses the line.
    EXPECT_EQ(morvellan_test::without_position(read_first_line(R"({"error":5})").error()),
              "Bad turn for the API agent: missing field `baseUrl`");
    EXPECT_EQ(morvellan_test::without_position(read_first_line("").error()),
              "Bad turn for the API agent: EOF while parsing a value");
    MV_EXPECT_OK(read_first_line(required_object()));
    // The last member of a name counts, as in a parsed object.
    EXPECT_EQ(error_line_text(R"({"error":"a","error":"b"})"), "b");
    EXPECT_EQ(error_line_text(R"({"error":"a","error":null})"), std::nullopt);
    EXPECT_EQ(error_line_text(R"({"error":"a"} x)"), std::nullopt);
    EXPECT_EQ(error_line_text(R"(["error","a"])"), std::nullopt);
    EXPECT_EQ(error_line_text(R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"error":"e"})"),
              "e");
}

TEST(BridgeRecords, Vision) {
    const Case cases[] = {
        {R"({"apiKey":"k","baseUrl":"u","headers":{"H":"v"},"model":"m","preset":"custom","provider":"P",)"
         R"("systemPrompt":"s"})",
         R"(ok {"baseUrl":"u","apiKey":"k","headers":{"H":"v"},"model":"m","provider":"P"})"},
        {R"({"baseUrl":"u","model":"m","provider":"P"})",
         R"(ok {"baseUrl":"u","apiKey":null,"headers":{},"model":"m","provider":"P"})"},
        {R"({"baseUrl":"u","apiKey":null,"model":"m","provider":"P"})",
         R"(ok {"baseUrl":"u","apiKey":null,"headers":{},"model":"m","provider":"P"})"},
        {R"(["u",null,{},"m","P"])", R"(ok {"baseUrl":"u","apiKey":null,"headers":{},"model":"m","provider":"P"})"},
        {R"({"baseUrl":"u","headers":null,"model":"m","provider":"P"})", "err invalid type: null, expected a map"},
        {R"({"baseUrl":"u"})", "err missing field `model`"},
        {R"(["u",null,{},"m"])", "err invalid length 4, expected struct Vision with 5 elements"},
        {R"(["u",null])", "err invalid length 3, expected struct Vision with 5 elements"},
        {R"(["u",null,{},"m","P","x"])", "err trailing characters"},
        {R"(5)", "err invalid type: integer `5`, expected struct Vision with 5 elements"},
    };
    for (const auto& c : cases) EXPECT_EQ(from_text<Vision>(c.input, Position::Drop), c.outcome) << c.input;
}

TEST(BridgeRecords, McpTools) {
    const std::string tool = R"("name":"n","server":"s","tool":"t","description":"d","parameters":)";
    const std::pair<std::string, std::string> cases[] = {
        {"{" + tool + R"(null,"readOnly":true,"title":"T"})",
         R"(ok {"name":"n","server":"s","tool":"t","description":"d","parameters":null,"readOnly":true})"},
        {"{" + tool + R"({},"readOnly":"true"})", "err invalid type: string \"true\", expected a boolean"},
        {"{" + tool + R"({}})", "err missing field `readOnly`"},
        {"{" + tool + R"({},"readOnly":true,"name":"m"})", "err duplicate field `name`"},
        {R"(["n","s","t","d"])", "err invalid length 4, expected struct McpTool with 6 elements"},
    };
    for (const auto& [input, outcome] : cases)
        EXPECT_EQ(from_text<mcp::McpTool>(input, Position::Drop), outcome) << input;
    // A bad tool fails the whole request.
    EXPECT_EQ(read_error(required_object(R"(,"mcpTools":[{"name":"n"}])")), "missing field `server`");
}

}  // namespace
}  // namespace morvellan_server::provider::api
