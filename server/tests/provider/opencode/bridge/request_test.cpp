#include <gtest/gtest.h>

#include <string>

#include "json/codec.h"
#include "provider/opencode/bridge.h"
#include "support/record_cases.h"
#include "support/result_assert.h"

namespace morvellan_server::provider::opencode::bridge {
namespace {

using morvellan_test::from_text;
using morvellan_test::Position;

// The six members without a default, in the object form, with `more` before the closing brace.
std::string required_object(const std::string& more = "") {
    return R"({"bin":"/o","root":"/w","agent":"build","permissions":[],"text":"hi","files":[])" + more + "}";
}

// The first n members in the array form.
std::string first_members(int n) {
    const char* const members[] = {
        R"("/o")",       R"("/w")",           "null", R"("p/m")", "null",      R"("plan")", "{}", R"("hi")",
        R"(["/a.png"])", R"(["review","x"])", "9",    R"("sp")",  R"("13th")",
    };
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + std::string(members[i]);
    return out + "]";
}

std::string read_error(const std::string& line) {
    auto r = Request::from_json(line);
    return r ? "read" : morvellan_test::without_position(r.error());
}

TEST(OpenCodeBridgeRequest, RequiredMembersOnlyAndAsTheApplicationWritesIt) {
    MV_ASSERT_OK_AND_ASSIGN(const Request r, Request::from_json(required_object()));
    const Request expected{
        .bin = "/o", .root = "/w", .agent = "build", .permissions = json::Value::array(), .text = "hi"};
    EXPECT_EQ(r, expected);
    EXPECT_FALSE(r.sessionId || r.model || r.effort || r.command || r.systemPrompt);
    EXPECT_EQ(r.compactWindow, 0u);

    const std::string line =
        R"({"agent":"build","bin":"","command":{"name":"review","text":""},"compactWindow":18446744073709551615,)"
        R"("effort":"high","files":["/i/a.png"],"model":"p/m","permissions":[{"action":"*","effect":"allow",)"
        R"("resource":"*"}],"root":"/w","sessionId":"ses_1","systemPrompt":"be brief","text":"hello","x":1})"
        "\r\n";
    MV_ASSERT_OK_AND_ASSIGN(const Request full, Request::from_json(line));
    EXPECT_EQ(full.bin, "");
    EXPECT_EQ(full.command, (SlashCommand{"review", ""}));
    EXPECT_EQ(full.compactWindow, UINT64_MAX);
    EXPECT_EQ(full.sessionId, "ses_1");
    EXPECT_EQ(full.systemPrompt, "be brief");
    EXPECT_EQ(full.files, std::vector<std::string>{"/i/a.png"});
    EXPECT_EQ(json::write_text(full.permissions), R"([{"action":"*","effect":"allow","resource":"*"}])");
}

TEST(OpenCodeBridgeRequest, ObjectForm) {
    const auto same_as_required = [](const std::string& more) {
        auto a = Request::from_json(required_object(more));
        auto b = Request::from_json(required_object());
        return a && b && *a == *b;
    };
    EXPECT_TRUE(same_as_required(R"(,"command":null)"));
    EXPECT_TRUE(same_as_required(R"(,"sessionId":null,"model":null,"effort":null,"systemPrompt":null)"));
    EXPECT_TRUE(same_as_required(R"(,"Bin":5,"x":[{"y":null}],"x":1)"));
    EXPECT_EQ(Request::from_json(required_object(R"(,"sessionId":"")")).value().sessionId, "");
    // Permissions are kept as given, null included.
    for (const char* permissions : {"null", "{}", "[]", R"({"b":[1,{"a":null}]})"}) {
        const std::string line = R"({"bin":"/o","root":"/w","agent":"a","text":"t","files":[],"permissions":)" +
                                 std::string(permissions) + "}";
        MV_ASSERT_OK_AND_ASSIGN(const Request r, Request::from_json(line));
        EXPECT_EQ(json::write_text(r.permissions), permissions);
    }

    const std::pair<std::string, std::string> refused[] = {
        {required_object(R"(,"agent":"plan")"), "duplicate field `agent`"},
        {required_object(R"(,"agent":5)"), "duplicate field `agent`"},
        {"{}", "missing field `bin`"},
        {R"({"error":"no model"})", "missing field `bin`"},
        {R"({"bin":"/o","root":"/w","agent":"a","text":"t","files":[]})", "missing field `permissions`"},
        {R"({"root":"/w","agent":"a","permissions":1})", "missing field `bin`"},
        {required_object(R"(,"compactWindow":-1)"), "invalid value: integer `-1`, expected u64"},
        {required_object(R"(,"compactWindow":1.5)"), "invalid type: floating point `1.5`, expected u64"},
        {required_object(R"(,"compactWindow":1e3)"), "invalid type: floating point `1000.0`, expected u64"},
        {required_object(R"(,"compactWindow":null)"), "invalid type: null, expected u64"},
        {R"({"bin":"/o","root":"/w","agent":"a","permissions":[],"text":"t","files":null})",
         "invalid type: null, expected a sequence"},
        {R"({"bin":"/o","root":"/w","agent":"a","permissions":[],"text":"t","files":[1]})",
         "invalid type: integer `1`, expected a string"},
        {R"({"bin":null,"root":"/w","agent":"a","permissions":[],"text":"t","files":[]})",
         "invalid type: null, expected a string"},
        {R"({"bin":true,"root":"/w","agent":"a","permissions":[],"text":"t","files":[]})",
         "invalid type: boolean `true`, expected a string"},
        {required_object(R"(,"effort":5)"), "invalid type: integer `5`, expected a string"},
        {required_object(R"(,"command":{"name":"review"})"), "missing field `text`"},
        {required_object(R"(,"command":{"name":"a","text":"","name":"b"})"), "duplicate field `name`"},
        {required_object(R"(,"command":["review"])"), "invalid length 1, expected struct SlashCommand with 2 elements"},
        {required_object(R"(,"x":[1,})"), "expected value"},
        {"", "EOF while parsing a value"},
        {" \t\r\n", "EOF while parsing a value"},
        {"null", "invalid type: null, expected struct Request with 12 elements"},
        {"5", "invalid type: integer `5`, expected struct Request with 12 elements"},
        {R"("text")", R"(invalid type: string "text", expected struct Request with 12 elements)"},
        {required_object() + " x", "trailing characters"},
        {required_object() + "\r\n{}", "trailing characters"},
    };
    for (const auto& [line, error] : refused) EXPECT_EQ(read_error(line), error) << line;
    // Lines and columns count from 1.
    EXPECT_EQ(Request::from_json("\n\n  null").error(),
              "invalid type: null, expected struct Request with 12 elements at line 3 column 6");
    EXPECT_EQ(Request::from_json(R"({"bin":"/o","bin":1})").error(), "duplicate field `bin` at line 1 column 17");
    EXPECT_EQ(Request::from_json("{}").error(), "missing field `bin` at line 1 column 2");
}

TEST(OpenCodeBridgeRequest, ArrayForm) {
    const std::pair<std::string, std::string> cases[] = {
        {first_members(8), "err invalid length 8, expected struct Request with 12 elements"},
        {first_members(1), "err invalid length 1, expected struct Request with 12 elements"},
        {"[]", "err invalid length 0, expected struct Request with 12 elements"},
        {first_members(13), "err trailing characters"},
        {R"(["/o",])", "err trailing comma"},
    };
    for (const auto& [input, outcome] : cases) EXPECT_EQ(from_text<Request>(input, Position::Drop), outcome) << input;

    MV_ASSERT_OK_AND_ASSIGN(const Request nine, Request::from_json(first_members(9)));
    EXPECT_EQ(nine.model, "p/m");
    EXPECT_EQ(nine.agent, "plan");
    EXPECT_EQ(nine.files, std::vector<std::string>{"/a.png"});
    EXPECT_EQ(nine.compactWindow, 0u);
    EXPECT_FALSE(nine.command || nine.systemPrompt || nine.sessionId || nine.effort);
    MV_ASSERT_OK_AND_ASSIGN(const Request all, Request::from_json(first_members(12)));
    EXPECT_EQ(all.command, (SlashCommand{"review", "x"}));
    EXPECT_EQ(all.compactWindow, 9u);
    EXPECT_EQ(all.systemPrompt, "sp");
    // A command as an array of a name and an empty text.
    MV_ASSERT_OK_AND_ASSIGN(const Request command, Request::from_json(required_object(R"(,"command":["c",""])")));
    EXPECT_EQ(command.command, (SlashCommand{"c", ""}));
}

// The record counts as the first level; `permissions` as the second.
std::string permissions_depth(int levels) {
    return R"({"bin":"/o","root":"/w","agent":"build","text":"hi","files":[],"permissions":)" +
           std::string(levels, '[') + std::string(levels, ']') + "}";
}

TEST(OpenCodeBridgeRequest, NestingLimitAndALargeLine) {
    MV_ASSERT_OK_AND_ASSIGN(const Request deepest, Request::from_json(permissions_depth(126)));
    EXPECT_TRUE(deepest.permissions.is_array());
    EXPECT_EQ(read_error(permissions_depth(127)), "recursion limit exceeded");
    EXPECT_EQ(read_error(permissions_depth(100000)), "recursion limit exceeded");
    // A member the record does not know is skipped whatever its depth.
    const std::string skipped = std::string(100000, '[') + std::string(100000, ']');
    MV_EXPECT_OK(Request::from_json(required_object(R"(,"unknown":)" + skipped)));

    // A 20 MB message with escapes and multi-byte characters, as a long paste would give.
    std::string text;
    text.reserve(20'000'100);
    while (text.size() < 20'000'000) text += "line \\\"quoted\\\" caf\\u00e9 \xE2\x9C\x93\\n";
    MV_ASSERT_OK_AND_ASSIGN(
        const Request big,
        Request::from_json(R"({"bin":"/o","root":"/w","agent":"build","permissions":[],"files":[],"text":")" + text +
                           "\"}"));
    EXPECT_TRUE(big.text.starts_with("line \"quoted\" caf\xC3\xA9 \xE2\x9C\x93\n"));
    EXPECT_GT(big.text.size(), 15'000'000u);
}

}  // namespace
}  // namespace morvellan_server::provider::opencode::bridge
