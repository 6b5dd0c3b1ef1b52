// The turn's HTTP client with the limits the bridge's requests carry, scaled down, against the
// chat-completions stand-in: only the head is timed, a long stream completes, and an error status
// is an answer with its body.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "harness/agent/request/limits.h"
#include "harness/agent/turn/agent_turn.h"
#include "json/value.h"
#include "support/chat_completions_standin.h"
#include "support/result_assert.h"

namespace morvellan_server::provider::api {
namespace {

namespace request = harness::agent::request;
using morvellan_test::ChatCompletionsStandin;
using namespace std::chrono_literals;

class ApiBridgeHttpClient : public ::testing::Test {
protected:
    // The head within 300 ms; connecting as the real limits; nothing on the whole exchange.
    static request::ClientLimits scaled() { return {.connect = 30s, .head = 300ms, .whole = std::nullopt}; }

    system::http::Request chat(const request::ClientLimits& limits) {
        system::http::Request asked = request::limited_request(limits);
        asked.method = "POST";
        asked.url = service_.base_url() + "/chat/completions";
        asked.body = R"({"model":"m","messages":[],"stream":true})";
        return asked;
    }

    ChatCompletionsStandin service_;
    harness::agent::turn::AgentTurn turn_;
};

TEST_F(ApiBridgeHttpClient, TheTurnsLimitsAreTheNamedOnes) {
    const request::ClientLimits limits = request::limits().client;
    EXPECT_EQ(limits.connect, std::chrono::milliseconds(30'000));
    EXPECT_EQ(limits.head, std::chrono::milliseconds(600'000));
    EXPECT_EQ(limits.whole, std::nullopt);
}

TEST_F(ApiBridgeHttpClient, AHeadHeldPastItsLimitFails) {
    ChatCompletionsStandin::Answer held;
    held.hold = true;
    service_.push(ChatCompletionsStandin::Route::Chat, held);
    auto reply = turn_.client.open(chat(scaled()));
    EXPECT_FALSE(reply);
}

TEST_F(ApiBridgeHttpClient, AStreamOutlastingTheHeadLimitCompletes) {
    std::vector<std::string> events;
    for (int i = 0; i < 8; ++i)
        events.push_back(ChatCompletionsStandin::data(
            {{"choices", json::Value::array({{{"delta", {{"content", std::to_string(i)}}}}})}}));
    events.push_back(ChatCompletionsStandin::done());
    // Eight gaps of 100 ms: the exchange lasts well past the head's 300 ms.
    auto answer = ChatCompletionsStandin::Answer::stream(events);
    answer.chunk_gap = 100ms;
    service_.push(ChatCompletionsStandin::Route::Chat, answer);
    MV_ASSERT_OK_AND_ASSIGN(auto reply, turn_.client.open(chat(scaled())));
    EXPECT_EQ(reply.status(), 200);
    std::vector<std::string> lines;
    MV_ASSERT_OK(reply.read_lines([&](std::string_view line) {
        if (!line.empty()) lines.emplace_back(line);
        return true;
    }));
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines.back(), "data: [DONE]");

    // The same stream under a whole-call limit as short as the head's breaks off: the run above
    // did outlast one.
    service_.push(ChatCompletionsStandin::Route::Chat, answer);
    request::ClientLimits whole = scaled();
    whole.whole = 300ms;
    auto limited = turn_.client.fetch(chat(whole));
    EXPECT_FALSE(limited);
}

TEST_F(ApiBridgeHttpClient, AnErrorStatusComesBackWithItsBody) {
    service_.push(ChatCompletionsStandin::Route::Chat,
                  ChatCompletionsStandin::Answer::json(500, {{"error", {{"message", "the model fell over"}}}}));
    MV_ASSERT_OK_AND_ASSIGN(auto answer, turn_.client.fetch(chat(scaled())));
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body.bytes, R"({"error":{"message":"the model fell over"}})");
}

}  // namespace
}  // namespace morvellan_server::provider::api
