#include "types/message.h"

#include <gtest/gtest.h>

#include "full_records.h"
#include "support/record_cases.h"

namespace json = morvellan_server::json;
using namespace morvellan_server::types;
using morvellan_test::Case;
using morvellan_test::from_text;

namespace {

const char* const kBare =
    R"(ok {"id":"m","role":"user","text":"t","createdAt":0,"status":"streaming","tools":[],"plan":[],"files":[],)"
    R"("error":null,"approvals":[],"attachments":[],"steer":false,"queued":false,"background":[],"cutOff":false,)"
    R"("refusal":null,"parts":[],"finishedAt":null,"usage":null,"turn":null})";

TEST(Messages, GoldenTexts) {
    EXPECT_TRUE(morvellan_test::golden(morvellan_test::full_message(), morvellan_test::kFullMessage));
    EXPECT_TRUE(morvellan_test::golden(morvellan_test::user_message(), morvellan_test::kUserMessage));
    Message m = morvellan_test::user_message();
    m.error = "stopped";
    m.finishedAt = 9;
    m.steer = true;
    m.cutOff = true;
    EXPECT_EQ(*json::from_text<Message>(json::to_text(m)), m);
}

TEST(Messages, Reader) {
    const Case cases[] = {
        {R"({"id":"m","role":"user","text":"t","createdAt":0,"status":"streaming"})", kBare},
        {R"(["m","user","t",0,"streaming"])", kBare},
        {R"(["m","user","t",0])", "err invalid length 4, expected struct Message with 21 elements at line 1 column 18"},
        {R"({"id":"m","role":"user","text":"t","createdAt":0,"status":{"streaming":null},"error":null,"finishedAt":null,"checks":null})",
         kBare},
        {R"({"id":"m","role":"user","text":"t","createdAt":0})", "err missing field `status` at line 1 column 49"},
        {R"({"id":"m","text":"t","status":"complete"})", "err missing field `role` at line 1 column 41"},
        {R"({"id":"m","role":"user","text":"t","created_at":0,"CreatedAt":0,"status":"complete"})",
         "err missing field `createdAt` at line 1 column 84"},
        {R"({"id":"m","role":"user","text":"t","createdAt":-1,"status":"complete"})",
         "err invalid value: integer `-1`, expected u64 at line 1 column 49"},
        {R"({"id":"m","role":"user","text":"t","createdAt":1.5,"status":"complete"})",
         "err invalid type: floating point `1.5`, expected u64 at line 1 column 50"},
        {R"({"id":"m","role":"User","text":"t","createdAt":0,"status":"complete"})",
         "err unknown variant `User`, expected `user` or `assistant` at line 1 column 23"},
        {R"({"id":"m","role":"user","text":"t","createdAt":0,"status":"Complete"})",
         "err unknown variant `Complete`, expected one of `streaming`, `complete`, `error`, `cancelled` at line 1 "
         "column 68"},
        {R"({"id":"m","role":"user","text":"t","createdAt":0,"status":"complete","tools":null})",
         "err invalid type: null, expected a sequence at line 1 column 81"},
        {R"({"id":"m","role":"user","text":"t","createdAt":0,"status":"complete","steer":null})",
         "err invalid type: null, expected a boolean at line 1 column 81"},
        {R"({"id":"m","role":"user","text":"t","createdAt":0,"status":"complete","text":"u"})",
         "err duplicate field `text` at line 1 column 75"},
    };
    for (const auto& c : cases) EXPECT_EQ(from_text<Message>(c.input), c.outcome) << c.input;

    // The role and status columns hold the bare texts, read as string values.
    EXPECT_EQ(json::from_value<MessageStatus>(json::Value("cancelled")).value(), MessageStatus::Cancelled);
    EXPECT_EQ(json::from_value<Role>(json::Value("robot")).error(),
              "unknown variant `robot`, expected `user` or `assistant`");
    EXPECT_EQ(json::from_value<Role>(json::Value(1)).error(), "invalid type: integer `1`, expected string or map");
    EXPECT_EQ(json::write_text(json::to_value(MessageStatus::Error)), R"("error")");
    EXPECT_EQ(label(Role::Assistant), "Assistant");
    EXPECT_EQ(text(Role::User), "user");
    EXPECT_EQ(debug_name(MessageStatus::Cancelled), "Cancelled");
    EXPECT_EQ(text(MessageStatus::Complete), "complete");
}

TEST(Messages, Equality) {
    const Message full = morvellan_test::full_message();
    Message answers_reordered = full;
    answers_reordered.approvals[0].answers = {{"q9", {"z"}}, {"q1", {"A"}}};
    Message answers_other = full;
    answers_other.approvals[0].answers = {{"q1", {"A"}}, {"q9", {"z"}}};

    const auto change = [&](auto f) {
        Message m = full;
        f(m);
        return m;
    };
    const struct {
        const char* what;
        Message a;
        Message b;
        bool equal;
    } cases[] = {
        {"read back", full, *json::from_text<Message>(morvellan_test::kFullMessage), true},
        {"answers in another order", answers_reordered, answers_other, true},
        {"only background", full, change([](Message& m) { m.background.clear(); }), false},
        {"background member", full, change([](Message& m) { m.background[0].summary.reset(); }), false},
        {"files in another order", full, change([](Message& m) { std::swap(m.files[0], m.files[1]); }), false},
        {"both without checks", change([](Message& m) { m.checks.reset(); }),
         change([](Message& m) { m.checks.reset(); }), true},
        {"checks against none", full, change([](Message& m) { m.checks.reset(); }), false},
        {"a check member", full, change([](Message& m) { m.checks->at = 8; }), false},
        {"usage member", full, change([](Message& m) { m.usage->context = 6; }), false},
        {"turn tree", full, change([](Message& m) { m.turn->after = "ccc"; }), false},
        {"refusal category", full, change([](Message& m) { m.refusal->category.reset(); }), false},
        {"a part", full, change([](Message& m) {
             m.parts[1] = ThinkingPart{"hm", 1, std::nullopt};
         }),
         false},
        {"an approval's rule", full, change([](Message& m) { m.approvals[0].rule->ruleId.reset(); }), false},
        {"text by case", full, change([](Message& m) { m.text = "done.\n\"ok\""; }), false},
        {"queued", full, change([](Message& m) { m.queued = true; }), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.what;
        EXPECT_EQ(c.b == c.a, c.equal) << c.what;
    }
}

}  // namespace
