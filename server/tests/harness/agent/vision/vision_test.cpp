#include "harness/agent/vision/vision.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "harness/agent/request/limits.h"
#include "harness/agent/turn/agent_turn.h"
#include "support/chat_completions_standin.h"

namespace morvellan_server::harness::agent::vision {
namespace {

using namespace std::chrono_literals;
using morvellan_test::ChatCompletionsStandin;
using Answer = ChatCompletionsStandin::Answer;
using provider::api::ImageIn;

json::Value value(std::string_view text) { return json::parse(text).value(); }

const std::vector<ImageIn> kOne{{"image/png", "AAAA"}};
const std::vector<ImageIn> kTwo{{"image/png", "AAAA"}, {"image/jpeg", "BBBB"}};

struct VisionFixture {
    VisionFixture() {
        turn.request.provider = "Chat";
        provider::api::Vision v;
        v.baseUrl = standin.base_url() + "//";
        v.apiKey = "vk";
        v.headers = {{"X-Extra", "1"}};
        v.model = "vm";
        v.provider = "Eyes";
        turn.request.vision = v;
    }
    void answer(const std::string& content) {
        standin.push(ChatCompletionsStandin::Route::Chat,
                     Answer::json(200, ChatCompletionsStandin::whole_reply(json::Value(content))));
    }
    ChatCompletionsStandin standin;
    turn::AgentTurn turn;
};

TEST(VisionModel, WithoutImagesThePlainTextWithoutAVisionModelTheParts) {
    VisionFixture f;
    EXPECT_EQ(describe_images(f.turn, "just text", {}), json::Value("just text"));
    f.turn.request.vision.reset();
    EXPECT_EQ(describe_images(f.turn, "just text", {}), json::Value("just text"));
    EXPECT_EQ(json::write_text(describe_images(f.turn, "", kTwo)),
              R"([{"text":"","type":"text"},{"image_url":{"url":"data:image/png;base64,AAAA"},"type":"image_url"},)"
              R"({"image_url":{"url":"data:image/jpeg;base64,BBBB"},"type":"image_url"}])");
    EXPECT_TRUE(f.standin.seen().empty());
}

TEST(VisionModel, TheDescriptionGoesIntoTheText) {
    VisionFixture f;
    f.answer("A dialog with an OK button.");
    EXPECT_EQ(
        describe_images(f.turn, "What is this?", kOne),
        json::Value("What is this?\n\n(You cannot see images, so the vision model vm describes the image here:)\n\n"
                    "A dialog with an OK button."));
    f.answer("<think>look</think>hmm</think>\n  Two screenshots.  ");
    EXPECT_EQ(
        describe_images(f.turn, "Q", kTwo),
        json::Value(
            "Q\n\n(You cannot see images, so the vision model vm describes the images here:)\n\nTwo screenshots."));

    const auto seen = f.standin.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/v1/chat/completions");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer vk");
    EXPECT_EQ(seen[0].header_count("Authorization"), 1u);
    EXPECT_EQ(seen[0].header("X-Extra"), "1");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    json::Value expected = value(
        R"({"messages":[{"content":[{"type":"text"},{"image_url":{"url":"data:image/png;base64,AAAA"},"type":"image_url"}],"role":"user"}],"model":"vm","stream":false})");
    expected["messages"][0]["content"][0]["text"] =
        std::string(kVisionInstruction) + "\n\nThe user's message:\nWhat is this?";
    EXPECT_EQ(seen[0].body, json::write_text(expected));
    EXPECT_EQ(kVisionInstruction.size(), 385u);
}

TEST(VisionModel, FailuresBecomeANoteForTheChatModel) {
    struct Case {
        const char* name;
        Answer answer;
        std::string reason;
    };
    const Case cases[] = {
        {"only reasoning", Answer::json(200, ChatCompletionsStandin::whole_reply("<think>hm</think>  \n")),
         "Eyes sent back no description"},
        {"no choices", Answer::json(200, value(R"({"choices":[]})")), "Eyes sent back no description"},
        {"content not a text", Answer::json(200, ChatCompletionsStandin::whole_reply(json::Value::array({1}))),
         "Eyes sent back no description"},
        {"not JSON", Answer::text(200, "plain words"), "Eyes sent back no description"},
        {"401", Answer::json(401, value(R"({"error":{"message":"bad key"}})")),
         "bad key (401). Check the API key in Settings → API Providers."},
        {"500 plain", Answer::text(500, "down"), "down (500)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VisionFixture f;
        f.standin.push(ChatCompletionsStandin::Route::Chat, c.answer);
        EXPECT_EQ(describe_images(f.turn, "Q", kOne),
                  json::Value("Q\n\n(You cannot see images, and the vision model vm could not describe the image: " +
                              c.reason + ". Tell the user.)"));
    }
}

TEST(VisionModel, AServiceThatIsNotThere) {
    VisionFixture f;
    f.turn.request.vision->baseUrl = "http://127.0.0.1:1";
    const std::string content = describe_images(f.turn, "Q", kTwo).get<std::string>();
    EXPECT_TRUE(
        content.starts_with("Q\n\n(You cannot see images, and the vision model vm could not describe the images: "
                            "could not reach Eyes: "))
        << content;
    EXPECT_TRUE(content.ends_with(". Tell the user.)")) << content;
}

TEST(VisionModel, AStalledBodyEndsAtTheIdleLimit) {
    auto values = request::limits();
    values.idle = 1s;
    request::ScopedLimits limits(values);
    VisionFixture f;
    Answer stalled = Answer::stream({R"({"choices":[{"message":{"content":"half)"});
    stalled.content_type = "application/json";
    stalled.stall_after = 1;
    f.standin.push(ChatCompletionsStandin::Route::Chat, stalled);
    EXPECT_EQ(describe_images(f.turn, "Q", kOne),
              json::Value("Q\n\n(You cannot see images, and the vision model vm could not describe the image: "
                          "Eyes sent back no description. Tell the user.)"));
}

TEST(VisionModel, ImagePartsInOrder) {
    EXPECT_EQ(json::write_text(image_parts(kTwo)),
              R"([{"image_url":{"url":"data:image/png;base64,AAAA"},"type":"image_url"},)"
              R"({"image_url":{"url":"data:image/jpeg;base64,BBBB"},"type":"image_url"}])");
    EXPECT_EQ(image_parts({}), json::Value::array());
}

}  // namespace
}  // namespace morvellan_server::harness::agent::vision
