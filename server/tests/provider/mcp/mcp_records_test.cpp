#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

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

TEST(McpRecords, ServerFileText) {
    McpServer all;
    all.command = "npx";
    all.args = {"-y", "é"};
    all.env = {{"B", ""}, {"A", ""}};
    all.url = "http://h";
    all.headers = {{"X", "\x01"}};
    all.disabled = true;
    all.disabledTools = {"t"};
    all.share = true;
    EXPECT_EQ(config::server_file_text(all), R"({
  "command": "npx",
  "args": [
    "-y",
    "é"
  ],
  "env": {
    "A": "",
    "B": ""
  },
  "url": "http://h",
  "headers": {
    "X": "\u0001"
  },
  "disabled": true,
  "disabledTools": [
    "t"
  ],
  "share": true
})");
    EXPECT_EQ(config::server_file_text(McpServer{}), "{}");
    EXPECT_EQ(server_file(config::server_file_text(all)), "ok " + json::to_text(all));
}

TEST(McpRecords, SecretsText) {
    using config::Secrets;
    const Case cases[] = {
        {"{}", R"(ok {"env":{},"headers":{}})"},
        {R"({"headers":{"H":"v"}})", R"(ok {"env":{},"headers":{"H":"v"}})"},
        {R"([{"B":"2","A":"1"},{}])", R"(ok {"env":{"A":"1","B":"2"},"headers":{}})"},
        {R"({"env":{},"x":[1],"env":{}})", "err duplicate field `env` at line 1 column 23"},
        {R"({"env":{"K":null}})", "err invalid type: null, expected a string at line 1 column 16"},
    };
    for (const auto& c : cases) EXPECT_EQ(from_text<Secrets>(c.input), c.outcome) << c.input;
    EXPECT_EQ(config::secrets_text(Secrets{{{"K", "a\"b"}}, {}}), R"({"env":{"K":"a\"b"},"headers":{}})");
}

TEST(McpRecords, ListEntry) {
    config::McpServerEntry entry;
    entry.name = "files";
    entry.status = "error";
    entry.error = "it exited";
    entry.identity = "0123456789abcdef";
    entry.file = "/c/mcp/files.json";
    EXPECT_EQ(
        config::entry_json_text(entry),
        R"({"name":"files","status":"error","tools":[],"error":"it exited","identity":"0123456789abcdef","file":"/c/mcp/files.json"})");
    entry.server.command = "x";
    entry.server.env = {{"K", ""}};
    entry.status = "ready";
    entry.error.reset();
    entry.tools = {{"read", ""}};
    EXPECT_EQ(
        config::entry_json_text(entry),
        R"({"name":"files","command":"x","env":{"K":""},"status":"ready","tools":[{"name":"read","description":""}],"error":null,"identity":"0123456789abcdef","file":"/c/mcp/files.json"})");
}

TEST(McpRecords, SameLaunch) {
    const auto server = [](std::optional<std::string> command, std::vector<std::string> args,
                           std::map<std::string, std::string> env = {}) {
        McpServer s;
        s.command = std::move(command);
        s.args = std::move(args);
        s.env = std::move(env);
        return s;
    };
    McpServer only_url;
    only_url.url = "http://h";
    struct Row {
        McpServer a, b;
        bool same;
    } rows[] = {
        {server(" npx ", {"-y", "s"}), server("npx", {"-y", "s"}), true},
        {server("npx", {"-y", "s"}), server("npx", {"-y", "s", "x"}), false},
        {server("npx", {}, {{"K", "1"}}), server("npx", {}, {{"K", "2"}}), false},
        {server("npx", {}), server("npx\u3000", {}), true},
        {only_url, only_url, false},
        {server(std::nullopt, {}), server(std::nullopt, {}), false},
    };
    for (const Row& r : rows) EXPECT_EQ(config::same_launch(r.a, r.b), r.same) << json::to_text(r.a);
    McpServer shared = server("npx", {});
    shared.share = true;
    shared.disabledTools = {"t"};
    shared.url = "http://other";
    EXPECT_TRUE(config::same_launch(shared, server("npx", {})));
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
