#include "harness/agent/request/body.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "harness/agent/context/strip_images.h"
#include "harness/agent/turn/agent_turn.h"

namespace morvellan_server::harness::agent::request {
namespace {

json::Value value(std::string_view text) { return json::parse(text).value(); }

turn::AgentTurn turn_for(std::string base_url, std::string model, std::vector<std::string_view> messages) {
    turn::AgentTurn turn;
    turn.request.baseUrl = std::move(base_url);
    turn.request.model = std::move(model);
    turn.request.provider = "Acme";
    turn.request.imagesOk = true;
    turn.session_id = "s-1";
    turn.system_prompt = "sys";
    for (std::string_view m : messages) turn.conversation.push_back(value(m));
    return turn;
}

constexpr std::string_view kHead = R"({"model":"m","messages":[{"content":"sys","role":"system"})";
constexpr std::string_view kTail = R"(],"stream":true,"stream_options":{"include_usage":true}})";

std::string plain_body(std::string_view messages) {
    return std::string(kHead) + std::string(messages) + std::string(kTail);
}

TEST(ChatBody, WithoutEffortAndToolsOnlyTheFourMembers) {
    auto turn = turn_for("http://127.0.0.1:1/v1", "m", {});
    const ChatRequest chat = chat_request(turn, nullptr, std::nullopt);
    EXPECT_EQ(chat.body, plain_body(""));
    EXPECT_EQ(chat.url, "http://127.0.0.1:1/v1/chat/completions");

    turn.system_prompt = "";
    turn.request.effort = "high";
    const json::Value no_tools = json::Value::array();
    EXPECT_EQ(chat_request(turn, &no_tools, std::nullopt).body,
              R"({"model":"m","messages":[{"content":"","role":"system"}],"stream":true,)"
              R"("stream_options":{"include_usage":true},"tools":[],"reasoning_effort":"high"})");
}

TEST(ChatBody, ReasoningIsDroppedBeforeTheLastUserMessageOnly) {
    auto turn = turn_for(
        "http://h/v1", "m",
        {R"({"role":"user","content":"one"})", R"({"role":"assistant","content":"a1","reasoning_content":"r1"})",
         R"({"role":"user","content":"two"})", R"({"role":"assistant","content":"a2","reasoning_content":"r2"})"});
    EXPECT_EQ(
        chat_request(turn, nullptr, std::nullopt).body,
        plain_body(R"(,{"content":"one","role":"user"},{"content":"a1","role":"assistant"},)"
                   R"({"content":"two","role":"user"},{"content":"a2","reasoning_content":"r2","role":"assistant"})"));
    EXPECT_EQ(turn.conversation[1].value("reasoning_content", ""), "r1");
    // A caller's index of 0 keeps every reasoning.
    EXPECT_EQ(
        chat_request(turn, nullptr, 0).body,
        plain_body(R"(,{"content":"one","role":"user"},{"content":"a1","reasoning_content":"r1","role":"assistant"},)"
                   R"({"content":"two","role":"user"},{"content":"a2","reasoning_content":"r2","role":"assistant"})"));
    // No user message: index 0, nothing dropped.
    auto no_user = turn_for("http://h/v1", "m", {R"({"role":"assistant","content":"a","reasoning_content":null})"});
    EXPECT_EQ(chat_request(no_user, nullptr, std::nullopt).body,
              plain_body(R"(,{"content":"a","reasoning_content":null,"role":"assistant"})"));
}

TEST(ChatBody, OpenRouterWithAnAnthropicModelMarksThreeCachePoints) {
    auto turn = turn_for(
        "https://OPENROUTER.AI/api/v1", "anthropic/claude",
        {R"({"role":"user","content":"do it"})",
         R"({"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function","function":{"name":"bash","arguments":"{}"}}]})",
         R"({"role":"tool","tool_call_id":"c1","content":"ok"})",
         R"({"role":"assistant","content":"","tool_calls":[{"id":"c2","type":"function","function":{"name":"bash","arguments":"{}"}}]})"});
    turn.request.apiKey = "k";
    turn.request.headers = {{"X-Title", "Morvellan"}, {"HTTP-Referer", "https://example.org"}};
    const json::Value tools = value(
        R"([{"type":"function","function":{"name":"a"}},{"type":"function","function":{"name":"b"},"cache_control":"old"}])");
    const ChatRequest chat = chat_request(turn, &tools, std::nullopt);
    EXPECT_EQ(
        chat.body,
        R"({"model":"anthropic/claude","messages":[{"content":[{"cache_control":{"type":"ephemeral"},"text":"sys","type":"text"}],"role":"system"},)"
        R"({"content":"do it","role":"user"},)"
        R"({"content":"","role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"bash"},"id":"c1","type":"function"}]},)"
        R"({"content":[{"cache_control":{"type":"ephemeral"},"text":"ok","type":"text"}],"role":"tool","tool_call_id":"c1"},)"
        R"({"content":"","role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"bash"},"id":"c2","type":"function"}]}],)"
        R"("stream":true,"stream_options":{"include_usage":true},)"
        R"("tools":[{"function":{"name":"a"},"type":"function"},{"cache_control":{"type":"ephemeral"},"function":{"name":"b"},"type":"function"}]})");
    // The stored tool definitions and messages stay as they were.
    EXPECT_EQ(tools[1]["cache_control"], "old");
    EXPECT_EQ(turn.conversation[2]["content"], "ok");
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& h : chat.headers) headers.emplace_back(h.name, h.value);
    EXPECT_EQ(headers, (std::vector<std::pair<std::string, std::string>>{
                           {"Content-Type", "application/json"},
                           {"Authorization", "Bearer k"},
                           {"x-session-id", "s-1"},
                           {"HTTP-Referer", "https://example.org"},
                           {"X-Title", "Morvellan"},
                       }));
}

TEST(ChatBody, TheCacheMarkGoesOnTheLastTextPartOfTheLastMessageWithText) {
    auto turn = turn_for(
        "https://openrouter.ai/api/v1", "anthropic/m",
        {R"({"role":"user","content":[{"type":"text","text":"first"},{"type":"image_url","image_url":{"url":"data:image/png;base64,AA=="}},{"type":"text","text":"second"}]})"});
    const json::Value sent = value(chat_request(turn, nullptr, std::nullopt).body);
    EXPECT_EQ(
        sent["messages"][1]["content"],
        value(
            R"([{"type":"text","text":"first"},{"type":"image_url","image_url":{"url":"data:image/png;base64,AA=="}},)"
            R"({"type":"text","text":"second","cache_control":{"type":"ephemeral"}}])"));
    EXPECT_FALSE(sent.contains("tools"));
}

TEST(ChatBody, OtherModelsOnOpenRouterGetNoMarkButTheSessionHeader) {
    for (const char* model : {"Anthropic/claude", "openai/gpt", "anthropic"}) {
        SCOPED_TRACE(model);
        auto turn = turn_for("https://openrouter.ai/api/v1///", model, {R"({"role":"user","content":"hi"})"});
        const json::Value tools = value(R"([{"type":"function"}])");
        const ChatRequest chat = chat_request(turn, &tools, std::nullopt);
        EXPECT_EQ(chat.body.find("cache_control"), std::string::npos);
        EXPECT_EQ(chat.url, "https://openrouter.ai/api/v1/chat/completions");
        ASSERT_EQ(chat.headers.size(), 2u);
        EXPECT_EQ(chat.headers[1].name, "x-session-id");
        EXPECT_EQ(chat.headers[1].value, "s-1");
    }
}

TEST(ChatBody, OpenAisOwnHostGetsThePromptCacheKeyLast) {
    auto turn = turn_for("https://API.openai.com/v1", "m", {});
    turn.request.effort = "low";
    const ChatRequest chat = chat_request(turn, nullptr, std::nullopt);
    EXPECT_EQ(chat.body, std::string(kHead) + R"(],"stream":true,"stream_options":{"include_usage":true},)"
                                              R"("reasoning_effort":"low","prompt_cache_key":"s-1"})");
    ASSERT_EQ(chat.headers.size(), 1u);
    EXPECT_EQ(chat.headers[0].name, "Content-Type");
}

TEST(ChatBody, AModelWithoutImagesGetsNotesWhileTheStoredImagesStay) {
    auto turn = turn_for(
        "http://h/v1", "m",
        {R"({"role":"user","content":[{"type":"text","text":"look"},{"type":"image_url","image_url":{"url":"data:image/png;base64,AA=="}}]})",
         R"({"role":"user","content":"plain é"})"});
    turn.request.imagesOk = false;
    const json::Value stored = turn.conversation[0];
    const ChatRequest chat = chat_request(turn, nullptr, std::nullopt);
    EXPECT_EQ(
        chat.body,
        plain_body(
            R"x(,{"content":"look\n\n(The user attached an image, which Acme cannot read, so it was left out. Tell the user.)","role":"user"},)x"
            R"({"content":"plain é","role":"user"})"));
    EXPECT_EQ(turn.conversation[0], stored);
}

TEST(ChatBody, StripImagesReplacesImagePartsByANote) {
    struct Case {
        const char* message;
        std::size_t replaced;
        const char* content;  // none: unchanged
    };
    const Case cases[] = {
        {R"({"role":"user","content":[{"type":"text","text":"see"},{"type":"image_url","image_url":{}},{"type":"image_url"}]})",
         2, "see\n\n(The user attached images, which P cannot read, so they were left out. Tell the user.)"},
        {R"({"role":"user","content":[{"type":"image_url"}]})", 1,
         "\n\n(The user attached an image, which P cannot read, so it was left out. Tell the user.)"},
        // Every part's text, whatever its type.
        {R"({"role":"user","content":[{"type":"text","text":"a"},{"type":"other","text":"b"},{"type":"text","text":7},{"type":"image_url"}]})",
         1, "a\nb\n\n(The user attached an image, which P cannot read, so it was left out. Tell the user.)"},
        {R"({"role":"user","content":"just text"})", 0, nullptr},
        {R"({"role":"user","content":[{"type":"text","text":"no image"}]})", 0, nullptr},
        {R"({"role":"user"})", 0, nullptr},
        {R"([1,2])", 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        json::Value message = value(c.message);
        const json::Value before = message;
        EXPECT_EQ(context::strip_images(message, "P"), c.replaced);
        if (c.content == nullptr) {
            EXPECT_EQ(message, before);
        } else {
            EXPECT_EQ(message["content"], c.content);
        }
    }
}

TEST(ChatBody, MarkCachePointCases) {
    const json::Value mark = cache_mark();
    struct Case {
        const char* message;
        const char* after;
    };
    const Case cases[] = {
        {R"({"content":"t"})", R"({"content":[{"cache_control":{"type":"ephemeral"},"text":"t","type":"text"}]})"},
        {R"({"content":""})", R"({"content":""})"},
        {R"({"content":null})", R"({"content":null})"},
        {R"({"content":[{"type":"image_url"}]})", R"({"content":[{"type":"image_url"}]})"},
        {R"({"content":[{"type":"text","text":"a"},{"type":"text","text":"b"},{"type":"image_url"}]})",
         R"({"content":[{"type":"text","text":"a"},{"cache_control":{"type":"ephemeral"},"type":"text","text":"b"},{"type":"image_url"}]})"},
        {R"({"role":"assistant"})", R"({"role":"assistant"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        json::Value message = value(c.message);
        mark_cache_point(message, mark);
        EXPECT_EQ(message, value(c.after));
    }
}

}  // namespace
}  // namespace morvellan_server::harness::agent::request
