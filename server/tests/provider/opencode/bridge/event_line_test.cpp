#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/value.h"
#include "provider/opencode/bridge.h"
#include "utf8/utf8.h"

namespace morvellan_server::provider::opencode::bridge {
namespace {

json::Value tool_success(json::Value extra) {
    json::Value data{{"sessionID", "ses_1"}, {"id", "c1"}, {"name", "bash"}};
    data.update(extra);
    return {{"type", "session.tool.success"}, {"data", std::move(data)}};
}

json::Value texts(std::size_t count, const std::string& text) {
    json::Value out = json::Value::array();
    for (std::size_t i = 0; i < count; ++i) out.push_back(text);
    return out;
}

TEST(OpenCodeEventLine, SmallEventsAsTheyAre) {
    const json::Value event = tool_success({{"output", std::string(kTextCap, 'x')}});
    EXPECT_EQ(event_line(event), json::write_text(event));
}

TEST(OpenCodeEventLine, OverLongLinesFitAndKeepWhatFinishesTheCard) {
    std::string accented;
    while (accented.size() < kTextCap) accented += "caf\xC3\xA9 ";
    const struct {
        const char* name;
        json::Value event;
        // The member of "data" that stays, with its first bytes; empty when it is left out whole.
        const char* member;
        std::string starts;
    } cases[] = {
        // Twelve texts each under the 1 MiB cut: a 12 MB line before.
        {"texts", tool_success({{"content", texts(12, accented)}, {"input", {{"command", "cat big"}}}}), "input",
         "{\"command\":\"cat big\"}"},
        // Many short texts: cutting strings cannot help.
        {"short texts", tool_success({{"metadata", texts(3'000'000, "xy")}}), "metadata",
         json::write_text(json::Value(kCutNote))},
        // Many short members right in "data": left out, the card's own members kept.
        {"members",
         [] {
             json::Value extra = json::Value::object();
             for (int i = 0; i < 600'000; ++i) extra["k" + std::to_string(i)] = i;
             return tool_success(std::move(extra));
         }(),
         "", ""},
        // A bulky id that is no text, and a bulky member beside "data".
        {"hostile id",
         [] {
             json::Value event = tool_success({{"title", "t"}});
             event["data"]["id"] = texts(3'000'000, "1");
             event["extra"] = texts(3'000'000, "2");
             return event;
         }(),
         "title", "\"t\""},
    };
    for (const auto& c : cases) {
        ASSERT_GT(json::write_text(c.event).size(), std::size_t{8} << 20) << c.name;
        const std::string line = event_line(c.event);
        EXPECT_LE(line.size(), kLineGoal) << c.name;
        EXPECT_TRUE(utf8::is_valid(line)) << c.name;
        auto parsed = json::parse(line);
        ASSERT_TRUE(parsed) << c.name;
        const json::Value& data = (*parsed)["data"];
        EXPECT_EQ((*parsed)["type"], "session.tool.success") << c.name;
        EXPECT_EQ(data["sessionID"], "ses_1") << c.name;
        EXPECT_EQ(data["name"], "bash") << c.name;
        if (std::string_view(c.name) != "hostile id") {
            EXPECT_EQ(data["id"], "c1") << c.name;
        } else {
            EXPECT_EQ(data["id"], std::string(kCutNote)) << c.name;
            EXPECT_EQ((*parsed)["extra"], std::string(kCutNote)) << c.name;
        }
        if (*c.member != '\0') {
            EXPECT_TRUE(json::write_text(data[c.member]).starts_with(c.starts)) << c.name;
        }
    }
}

}  // namespace
}  // namespace morvellan_server::provider::opencode::bridge
