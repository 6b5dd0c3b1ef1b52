#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/value.h"
#include "provider/probe/configured_paths.h"
#include "support/log_capture.h"
#include "support/model_standin.h"
#include "support/peers.h"
#include "support/scoped_env.h"
#include "support/test_dir.h"
#include "system/helpers.h"
#include "threads/title/generate.h"
#include "threads/title/http_peer.h"

namespace morvellan_server::threads::title {
namespace {

namespace fs = std::filesystem;
using morvellan_test::HttpPeer;
using morvellan_test::LogCapture;
using morvellan_test::ModelStandin;
using morvellan_test::ScopedEnv;
using types::AgentKind;

// The pinned Claude Code takes the title call's arguments as they are and asks the model named.
TEST(TitleRealClaude, TakesTheArgumentsAndAsksHaiku) {
    MV_REQUIRE_PEER(claude, "claude");
    ModelStandin model;
    const fs::path tmp = morvellan_test::test_dir() / "tmp";
    fs::create_directories(tmp);
    ScopedEnv tmpdir("TMPDIR", tmp.string());
    ScopedEnv base("ANTHROPIC_BASE_URL", model.base_url());
    ScopedEnv key("ANTHROPIC_API_KEY", "sk-stand-in");
    ScopedEnv quiet("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
    ScopedEnv config("CLAUDE_CONFIG_DIR", std::nullopt);
    provider::probe::set_configured_paths({{AgentKind::Claude, claude.string()}});
    LogCapture log;
    const std::string message = "TITLE: \"Parser drops the last line.\"\nwhy does it drop the last line?";
    EXPECT_EQ(generate_title(message, AgentKind::Claude, "opus"), "Parser drops the last line");
    provider::probe::set_configured_paths({});
    EXPECT_EQ(log.text().find("title generation failed"), std::string::npos) << log.text();
    const auto seen = model.seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_NE(seen[0].model.find("haiku"), std::string::npos) << seen[0].model;
    EXPECT_NE(seen[0].user_text.find(cli_prompt(message)), std::string::npos) << seen[0].user_text;
    EXPECT_TRUE(fs::is_empty(fs::path(std::getenv("XDG_CACHE_HOME")) / "morvellan"));
}

// One streamed Responses answer whose message is this text.
std::string responses_stream(const std::string& text) {
    const json::Value item = {{"type", "message"},
                              {"role", "assistant"},
                              {"id", "msg_1"},
                              {"content", {{{"type", "output_text"}, {"text", text}}}}};
    const json::Value usage = {{"input_tokens", 1},
                               {"input_tokens_details", nullptr},
                               {"output_tokens", 1},
                               {"output_tokens_details", nullptr},
                               {"total_tokens", 2}};
    std::string body;
    for (const auto& [name, data] : std::vector<std::pair<std::string, json::Value>>{
             {"response.created", {{"type", "response.created"}, {"response", {{"id", "resp_1"}}}}},
             {"response.output_item.done", {{"type", "response.output_item.done"}, {"item", item}}},
             {"response.completed",
              {{"type", "response.completed"}, {"response", {{"id", "resp_1"}, {"usage", usage}}}}}})
        body += "event: " + name + "\ndata: " + json::write_text(data) + "\n\n";
    return body;
}

// The pinned Codex takes the title call's arguments: it reads the schema file, sends the model, the
// schema and the prompt to the provider, and leaves the answer in the file it was told.
TEST(TitleRealCodex, TakesTheArgumentsAndAnswersThroughTheFile) {
    MV_REQUIRE_PEER(codex, "codex");
    HttpPeer provider_peer;
    provider_peer.answer(200, responses_stream(R"({"title":"Parser drops the last line."})"));
    const fs::path codex_home = fs::path(std::getenv("HOME")) / ".codex";
    morvellan_test::write_file(codex_home / "config.toml",
                               "model_provider = \"standin\"\n"
                               "[model_providers.standin]\n"
                               "name = \"Stand-in\"\n"
                               "base_url = \"" +
                                   provider_peer.url() +
                                   "/v1\"\n"
                                   "env_key = \"CODEX_API_KEY\"\n"
                                   "wire_api = \"responses\"\n"
                                   "request_max_retries = 0\n"
                                   "stream_max_retries = 0\n");
    ScopedEnv home("CODEX_HOME", codex_home.string());
    ScopedEnv key("CODEX_API_KEY", "sk-stand-in");
    provider::probe::set_configured_paths({{AgentKind::Codex, codex.string()}});
    LogCapture log;
    const std::string message = "why does the parser drop the last line?";
    EXPECT_EQ(generate_title(message, AgentKind::Codex, "gpt-5.1-codex-mini"), "Parser drops the last line");
    provider::probe::set_configured_paths({});
    EXPECT_EQ(log.text().find("title generation failed"), std::string::npos) << log.text();
    const auto seen = provider_peer.seen();
    ASSERT_EQ(seen.size(), 1u) << log.text();
    EXPECT_EQ(seen[0].target, "/v1/responses");
    const auto body = json::parse(seen[0].body);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->value("model", ""), "gpt-5.1-codex-mini");
    EXPECT_NE(seen[0].body.find(json::write_text(json::Value(cli_prompt(message)))), std::string::npos);
    EXPECT_NE(seen[0].body.find("additionalProperties"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(fs::path(std::getenv("XDG_CACHE_HOME")) / "morvellan"));
}

}  // namespace
}  // namespace morvellan_server::threads::title
