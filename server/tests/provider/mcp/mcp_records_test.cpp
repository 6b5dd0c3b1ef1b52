#include <gtest/gtest.h>

#include "provider/mcp/config/server.h"
#include "provider/mcp/mcp_tool.h"
#include "provider/mcp/tool_info.h"
#include "support/record_cases.h"
#include "support/result_assert.h"

namespace json = morvellan_server::json;
using namespace morvellan_server::provider::mcp;
using morvellan_server::provider::mcp::config::McpServer;
using morvellan_server::provider::mcp::config::server_from_file_text;
using morvellan_test::Case;
using morvellan_test::from_text;
using morvellan_test::from_value;

namespace {

std::string server_file(std::string_view text) {
    auto r = server_from_file_text(text);
    if (!r) return "err " + r.error();
    return *r ? "ok " + json::to_text(**r) : "none";
}

TEST(McpRecords, ServerFiles) {
    const Case cases[] = {
        {"{}", "ok {}"},
        {"[]", "ok {}"},
        {"null", "none"},
        {" \n null \t", "none"},
        {"null x", "err trailing characters at line 1 column 6"},
        {R"({"type":"stdio","command":"npx","Command":"x"})", R"(ok {"command":"npx"})"},
        {R"(["npx",["-y","server"]])", R"(ok {"command":"npx","args":["-y","server"]})"},
        {R"({"command":null,"disabled":false,"share":false})", "ok {}"},
        {R"({"url":"http://h","headers":{"b":"","a":""},"disabledTools":["t"],"disabled":true,"share":true})",
         R"(ok {"url":"http://h","headers":{"a":"","b":""},"disabled":true,"disabledTools":["t"],"share":true})"},
        {R"({"env":{"K":1}})", "err invalid type: integer `1`, expected a string at line 1 column 13"},
        {R"({"env":null})", "err invalid type: null, expected a map at line 1 column 11"},
        {R"({"args":null})", "err invalid type: null, expected a sequence at line 1 column 12"},
        {R"([null,[],{},null,{},false,[],false,1])", "err trailing characters at line 1 column 36"},
        {R"({"share":true,"share":true})", "err duplicate field `share` at line 1 column 21"},
    };
    for (const auto& c : cases) EXPECT_EQ(server_file(c.input), c.outcome) << c.input;
    EXPECT_EQ(from_value<McpServer>(R"([null,[],{},null,{},false,[],false,1])"),
              "err invalid length 9, expected fewer elements in array");
    EXPECT_EQ(from_value<McpServer>(R"("npx")"), "err invalid type: string \"npx\", expected struct McpServer");
}

TEST(McpRecords, ToolCacheFile) {
    const auto cache = tool_cache_from_json(
        R"({"aaaa":[{"name":"a","description":"x"}],"bbbb":[["b","y"]],"aaaa":[{"name":"c","description":""}]} )");
    MV_ASSERT_OK(cache);
    EXPECT_EQ(json::to_text(*cache),
              R"({"aaaa":[{"name":"c","description":""}],"bbbb":[{"name":"b","description":"y"}]})");
    EXPECT_EQ(tool_cache_from_json(R"({"a":[{"name":"a","description":"x"},{"name":"b"}]})").error(),
              "missing field `description` at line 1 column 49");
    EXPECT_EQ(tool_cache_from_json(R"({"a":[["a"]]})").error(),
              "invalid length 1, expected struct ToolInfo with 2 elements at line 1 column 11");
    EXPECT_EQ(tool_cache_from_json("").error(), "EOF while parsing a value at line 1 column 0");
    EXPECT_EQ(tool_cache_from_json("{}")->size(), 0u);
}

TEST(McpRecords, BridgeTools) {
    using Tools = std::vector<McpTool>;
    const Case cases[] = {
        {R"({"name":"mcp__s__t","server":"s","tool":"t","description":"d","parameters":null,"readOnly":true,"title":"x"})",
         R"(ok {"name":"mcp__s__t","server":"s","tool":"t","description":"d","parameters":null,"readOnly":true})"},
        {R"(["n","s","t","d",{"type":"object","properties":{}},false])",
         R"(ok {"name":"n","server":"s","tool":"t","description":"d","parameters":{"properties":{},"type":"object"},"readOnly":false})"},
        {R"({"name":"n","server":"s","tool":"t","description":"d","parameters":{}})",
         "err missing field `readOnly` at line 1 column 70"},
        {R"({"name":"n","server":"s","tool":"t","description":"d","parameters":{},"readOnly":"true"})",
         "err invalid type: string \"true\", expected a boolean at line 1 column 87"},
        {R"({"name":"n","name":"m"})", "err duplicate field `name` at line 1 column 18"},
        {R"(["n","s","t","d"])", "err invalid length 4, expected struct McpTool with 6 elements at line 1 column 17"},
    };
    for (const auto& c : cases) EXPECT_EQ(from_text<McpTool>(c.input), c.outcome) << c.input;
    EXPECT_EQ(json::from_text<Tools>(R"([["n","s","t","d",null,true],["n","s","t","d",null]])").error(),
              "invalid length 5, expected struct McpTool with 6 elements at line 1 column 51");
    const McpTool tool{"n", "s", "t", "d", json::Value::object(), true};
    EXPECT_EQ(json::write_text(json::to_value(tool)),
              R"({"description":"d","name":"n","parameters":{},"readOnly":true,"server":"s","tool":"t"})");
}

}  // namespace
