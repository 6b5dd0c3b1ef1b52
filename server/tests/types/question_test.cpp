#include "types/question.h"

#include <gtest/gtest.h>

#include "support/record_cases.h"

namespace morvellan_server::types {
namespace {

using morvellan_test::Case;
using morvellan_test::from_text;
using morvellan_test::golden;

TEST(Question, FromText) {
    const Case cases[] = {
        {R"({"id":"q1","header":"Tool","question":"Which?","options":[{"label":"A","description":""}],"multiSelect":false})",
         R"(ok {"id":"q1","header":"Tool","question":"Which?","options":[{"label":"A","description":""}],)"
         R"("multiSelect":false})"},
        {R"({"multiSelect":true,"options":[],"question":"Which?","header":"","id":"Which?","other":[1]})",
         R"(ok {"id":"Which?","header":"","question":"Which?","options":[],"multiSelect":true})"},
        {R"(["q1","","Which?",[],true])",
         R"(ok {"id":"q1","header":"","question":"Which?","options":[],"multiSelect":true})"},
        {R"(["q1","","Which?",[["A","first"]],false])",
         R"(ok {"id":"q1","header":"","question":"Which?","options":[{"label":"A",)"
         R"("description":"first"}],"multiSelect":false})"},
        {R"(["q1","","Which?",[]])",
         "err invalid length 4, expected struct Question with 5 elements at line 1 column 21"},
        {R"({"id":"q1","header":"h","question":"Which?","options":[]})",
         "err missing field `multiSelect` at line 1 column 57"},
        {R"({"id":"q1","question":"Which?","options":[]})", "err missing field `header` at line 1 column 44"},
        {R"({"id":"q1","header":"h","question":"Which?","options":null,"multiSelect":false})",
         "err invalid type: null, expected a sequence at line 1 column 58"},
        {R"({"id":"q1","header":null,"question":"Which?","options":[],"multiSelect":false})",
         "err invalid type: null, expected a string at line 1 column 24"},
        {R"({"id":"q1","header":"h","question":"Which?","options":[{"label":"A"}],"multiSelect":false})",
         "err missing field `description` at line 1 column 68"},
        {R"({"id":"q1","header":"h","question":"Which?","options":[],"multiSelect":null})",
         "err invalid type: null, expected a boolean at line 1 column 75"},
    };
    for (const auto& c : cases) EXPECT_EQ(from_text<Question>(c.input), c.outcome) << c.input;
}

TEST(Secret, FromText) {
    const Case cases[] = {
        {R"({"status":"saved"})", R"(ok {"status":"saved"})"},
        {R"({"placeholder":null,"status":"pending"})", R"(ok {"status":"pending"})"},
        {R"({"status":{"saved":null},"placeholder":"sk-..."})", R"(ok {"placeholder":"sk-...","status":"saved"})"},
        {R"(["sk-...","pending"])", R"(ok {"placeholder":"sk-...","status":"pending"})"},
        {R"([null,"timedOut"])", R"(ok {"status":"timedOut"})"},
        {R"(["sk-..."])", "err invalid length 1, expected struct Secret with 2 elements at line 1 column 10"},
        {"{}", "err missing field `status` at line 1 column 2"},
        {R"({"placeholder":5,"status":"saved"})",
         "err invalid type: integer `5`, expected a string at line 1 column 16"},
        {R"({"status":"timedout"})",
         "err unknown variant `timedout`, expected one of `pending`, `saved`, `declined`, `cancelled`, "
         "`timedOut` at line 1 column 20"},
        {R"({"status":"timed_out"})",
         "err unknown variant `timed_out`, expected one of `pending`, `saved`, `declined`, `cancelled`, "
         "`timedOut` at line 1 column 21"},
        {R"({"status":"Saved"})",
         "err unknown variant `Saved`, expected one of `pending`, `saved`, `declined`, `cancelled`, "
         "`timedOut` at line 1 column 17"},
    };
    for (const auto& c : cases) EXPECT_EQ(from_text<Secret>(c.input), c.outcome) << c.input;
}

TEST(Question, Golden) {
    const Question q{"Which database?", "Storage", "Which database?", {{"SQLite", "One file"}, {"Postgres", ""}}, true};
    EXPECT_TRUE(golden(q, R"({"id":"Which database?","header":"Storage","question":"Which database?",)"
                          R"("options":[{"label":"SQLite","description":"One file"},)"
                          R"({"label":"Postgres","description":""}],"multiSelect":true})"));
    EXPECT_TRUE(golden(Secret{"sk-...", SecretStatus::TimedOut}, R"({"placeholder":"sk-...","status":"timedOut"})"));
    EXPECT_TRUE(golden(Secret{std::nullopt, SecretStatus::Declined}, R"({"status":"declined"})"));
    EXPECT_TRUE(golden(SecretStatus::Cancelled, R"("cancelled")"));
    // Equality looks into the options.
    Question other = q;
    other.options[1].description = " ";
    EXPECT_NE(other, q);
}

}  // namespace
}  // namespace morvellan_server::types
