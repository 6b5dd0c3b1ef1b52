#include "types/approval.h"

#include <gtest/gtest.h>

#include "support/record_cases.h"

namespace json = morvellan_server::json;
using namespace morvellan_server::types;
using morvellan_test::Case;
using morvellan_test::from_text;
using morvellan_test::from_value;

namespace {

const char* const kFour = R"(ok {"id":"a","title":"T","detail":"D","status":"pending"})";

TEST(Approvals, Reader) {
    const Case cases[] = {
        {R"({"id":"a","title":"T","detail":"D","status":"pending"})", kFour},
        {R"({"id":"a","title":"T","detail":"D","status":"pending","kind":null,"rule":null,"secret":null,"x":{"y":[]}})",
         kFour},
        {R"(["a","T","D","pending"])", kFour},
        {R"(["a","T","D","pending",[],{},null,[],null,false,null])", kFour},
        {R"(["a","T","D"])", "err invalid length 3, expected struct Approval with 11 elements at line 1 column 13"},
        {R"({"id":"a","title":"T","detail":"D","status":{"denied":null}})",
         R"(ok {"id":"a","title":"T","detail":"D","status":"denied"})"},
        {R"({"id":"a","title":"T","detail":"D","status":"Allowed"})",
         "err unknown variant `Allowed`, expected one of `pending`, `allowed`, `denied` at line 1 column 53"},
        {R"({"title":"T"})", "err missing field `id` at line 1 column 13"},
        {R"({"id":"a","title":"T","detail":"D","status":"pending","questions":null})",
         "err invalid type: null, expected a sequence at line 1 column 70"},
        {R"({"id":"a","title":"T","detail":"D","status":"pending","answers":null})",
         "err invalid type: null, expected a map at line 1 column 68"},
        {R"({"id":"a","title":"T","detail":"D","status":"pending","suggestions":null})",
         "err invalid type: null, expected a sequence at line 1 column 72"},
        {R"({"id":"a","title":"T","detail":"D","status":"pending","auto":null})",
         "err invalid type: null, expected a boolean at line 1 column 65"},
        {R"({"id":"a","title":"T","detail":"D","status":"pending","answers":{"q":"yes"}})",
         "err invalid type: string \"yes\", expected a sequence at line 1 column 74"},
        {R"({"id":"a","title":"T","detail":"D","status":"pending","answers":{"q":["a"],"q":["b","c"]}})",
         R"(ok {"id":"a","title":"T","detail":"D","status":"pending","answers":{"q":["b","c"]}})"},
        {R"({"id":"a","title":"T","detail":"D","status":"allowed","auto":true,"kind":"web","rule":{"scope":{"type":"chats"}}})",
         R"(ok {"id":"a","title":"T","detail":"D","status":"allowed","kind":"web","rule":{"scope":{"type":"chats"}},"auto":true})"},
        {R"({"id":"a","title":"T","detail":"D","status":"allowed","auto":false,"secret":{"status":"cancelled"}})",
         R"(ok {"id":"a","title":"T","detail":"D","status":"allowed","secret":{"status":"cancelled"}})"},
        {R"({"id":"a","title":"T","detail":"D","status":"pending","rule":{"ruleId":"r"}})",
         "err missing field `scope` at line 1 column 75"},
        {R"({"id":"a","title":"T","detail":"D","status":"pending","id":"b"})",
         "err duplicate field `id` at line 1 column 58"},
    };
    for (const auto& c : cases) EXPECT_EQ(from_text<Approval>(c.input), c.outcome) << c.input;
    EXPECT_EQ(from_value<Approval>(R"({"id":"a","title":"T","detail":"D","status":{"denied":null,"allowed":null}})"),
              "err invalid value: map, expected map with a single key");

    // The approvals column: one array of approvals and nothing after it (the store reads anything
    // else as an empty list).
    using List = std::vector<Approval>;
    EXPECT_EQ(json::from_text<List>(R"([{"id":"a","title":"T","detail":"D","status":"pending"}] )")->size(), 1u);
    EXPECT_FALSE(json::from_text<List>(R"([{"id":"a","title":"T","detail":"D","status":"pending"}],)"));
    EXPECT_FALSE(json::from_text<List>(R"([{"id":"a","title":"T","detail":"D","status":"pending"},{"id":"b"}])"));
    EXPECT_FALSE(json::from_text<List>(R"({"id":"a","title":"T","detail":"D","status":"pending"})"));
}

TEST(Approvals, AnswersCompareAsMaps) {
    const auto a = json::from_text<Approval>(
        R"({"id":"a","title":"T","detail":"D","status":"allowed","answers":{"q1":["x"],"q2":["y","z"],"q3":[]}})");
    const auto b = json::from_text<Approval>(
        R"({"answers":{"q3":[],"q2":["y","z"],"q1":["x"]},"status":"allowed","detail":"D","title":"T","id":"a"})");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    auto c = *b;
    c.answers["q2"] = {"z", "y"};
    EXPECT_NE(*a, c);
}

TEST(Approvals, Resolution) {
    std::vector<Approval> list(2);
    list[0].id = "a";
    list[0].answers = {{"q", {"x"}}};
    list[0].rule = RuleRef{ChatsScope{}, std::nullopt};
    list[1].id = "b";
    list[1].secret = Secret{std::nullopt, SecretStatus::Pending};

    EXPECT_FALSE(resolve_approval(list, "zz", true, std::nullopt, std::nullopt, false));
    // No answers and no rule given: both emptied.
    ASSERT_TRUE(resolve_approval(list, "a", true, std::nullopt, std::nullopt, true));
    EXPECT_EQ(list[0].status, ApprovalStatus::Allowed);
    EXPECT_TRUE(list[0].answers.empty());
    EXPECT_FALSE(list[0].rule);
    EXPECT_TRUE(list[0].auto_);
    ASSERT_TRUE(resolve_approval(list, "a", false, Answers{{"q", {"y"}}}, RuleRef{}, false));
    EXPECT_EQ(list[0].status, ApprovalStatus::Denied);
    EXPECT_EQ(list[0].answers.at("q"), std::vector<std::string>{"y"});
    EXPECT_TRUE(list[0].rule);

    list[0].status = ApprovalStatus::Allowed;
    deny_pending_approvals(list);
    EXPECT_EQ(list[0].status, ApprovalStatus::Allowed);
    EXPECT_EQ(list[1].status, ApprovalStatus::Denied);
    EXPECT_EQ(list[1].secret->status, SecretStatus::Cancelled);
}

}  // namespace
