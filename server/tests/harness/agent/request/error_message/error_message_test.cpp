#include "harness/agent/request/error_message/error_message.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "json/value.h"

namespace morvellan_server::harness::agent::request {
namespace {

// The body as the callers hand it over: parsed, or null when it is no JSON.
json::Value parsed(const std::string& text) {
    auto value = json::parse(text);
    return value ? *value : json::Value();
}

TEST(ErrorMessage, TheMessageItsStatusAndTheHint) {
    struct Case {
        std::uint16_t status;
        std::string body;
        std::string expected;
    };
    const std::string key_hint = " Check the API key in Settings → API Providers.";
    const std::vector<Case> cases{
        {401, R"({"error":{"message":"Bad key","type":"auth","code":"invalid"}})", "Bad key (401)." + key_hint},
        {403, R"({"error":"forbidden here"})", "forbidden here (403)." + key_hint},
        {402, R"({"message":"no credit"})", "no credit (402). The account may be out of credit."},
        {404, R"({"detail":"Not Found"})", "Not Found (404). Check the base URL and the model id."},
        {429, R"({"error":{"message":"slow down"},"message":"other"})", "slow down (429)."},
        // error.message beats error, error beats message, message beats detail.
        {500, R"({"error":{"type":"x"},"message":"m","detail":"d"})", "m (500)."},
        {500, R"({"error":{"message":5},"detail":"d"})", "d (500)."},
        {500, R"({"error":null,"message":null,"detail":"d"})", "d (500)."},
        // No member holds a text: the body text itself.
        {500, R"({"error":{"message":5}})", R"({"error":{"message":5}} (500).)"},
        {503, "  upstream busy \n", "upstream busy (503)."},
        {413, R"(["an","array"])", R"(["an","array"] (413).)"},
        // An empty message says only the status.
        {401, "", "The provider answered 401." + key_hint},
        {502, " \n\t", "The provider answered 502."},
        {404, R"({"error":{"message":""}})", "The provider answered 404. Check the base URL and the model id."},
        {529, R"({"error":""})", "The provider answered 529."},
        // Status 0 is an error inside a stream: the message alone, even an empty one.
        {0, R"({"error":{"message":"context too long"}})", "context too long"},
        {0, "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_message(c.status, parsed(c.body), c.body), c.expected) << c.status << " " << c.body;
    }
}

TEST(ErrorMessage, ABodyTextIsCutAtThreeHundredCharactersNeverInsideOne) {
    // 1,000 two-byte characters after white space: 300 characters, 600 bytes.
    std::string body = "\n  ";
    for (int i = 0; i < 1000; ++i) body += "é";
    const std::string expected = body.substr(3, 600);
    EXPECT_EQ(error_message(0, json::Value(), body), expected);
    EXPECT_EQ(error_message(500, json::Value(), body), expected + " (500).");

    // Stray bytes still give a text that can be shown; the cut counts each one as a character.
    const std::string stray = std::string(299, 'a') + "\xff\xfe";
    EXPECT_EQ(error_message(0, json::Value(), stray), std::string(299, 'a') + "\xEF\xBF\xBD");

    // A body far larger than any error page.
    const std::string huge(std::size_t{8} << 20, 'z');
    EXPECT_EQ(error_message(400, json::Value(), huge), std::string(300, 'z') + " (400).");
}

}  // namespace
}  // namespace morvellan_server::harness::agent::request
