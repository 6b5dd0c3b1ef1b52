#include "types/new_thread.h"

#include <gtest/gtest.h>

#include "support/record_cases.h"

using namespace morvellan_server::types;
using morvellan_test::Case;
using morvellan_test::from_value;

namespace {

const char* const kBare =
    R"(ok {"id":null,"projectId":null,"agent":"codex","model":null,"accessMode":"auto","effort":null,"compactWindow":null,"planMode":false})";

TEST(NewThreadRequest, FromValue) {
    const Case cases[] = {
        {R"({"agent":"codex","accessMode":"auto","planMode":false})", kBare},
        {R"({"agent":{"codex":null},"accessMode":"auto","planMode":false,"extra":{"x":[1]},"compactWindow":null})",
         kBare},
        {R"({"id":"t","projectId":"p","agent":"gemini","model":"m","accessMode":"full-access","effort":"high","compactWindow":0,"planMode":true})",
         R"(ok {"id":"t","projectId":"p","agent":"antigravity","model":"m","accessMode":"full-access","effort":"high","compactWindow":0,"planMode":true})"},
        {R"({"id":"t","agent":"codex","accessMode":"auto"})", "err missing field `planMode`"},
        {R"({"planMode":true})", "err missing field `agent`"},
        {R"({"agent":"codex","planMode":true})", "err missing field `accessMode`"},
        {R"({"agent":"codex","accessMode":"auto","planMode":false,"compactWindow":1.5})",
         "err invalid type: floating point `1.5`, expected u64"},
        {R"({"agent":"codex","accessMode":"auto","planMode":false,"compactWindow":-1})",
         "err invalid value: integer `-1`, expected u64"},
        {R"({"agent":"codex","accessMode":"auto","planMode":"yes"})",
         "err invalid type: string \"yes\", expected a boolean"},
        {R"({"agent":"codex","accessMode":"auto","planMode":false,"model":5})",
         "err invalid type: integer `5`, expected a string"},
        {R"({"agent":null,"accessMode":"auto","planMode":false})", "err invalid type: null, expected string or map"},
        {R"({"agent":"codex","accessMode":"full_access","planMode":false})",
         "err unknown variant `full_access`, expected one of `supervised`, `auto-accept-edits`, `auto`, `full-access`"},
        {R"([null,null,"codex",null,"auto",null,null,false])", kBare},
        {R"([null,null,"codex",null,"auto",null,null])",
         "err invalid length 7, expected struct NewThread with 8 elements"},
        {R"([null,null,"codex",null,"auto"])", "err invalid length 5, expected struct NewThread with 8 elements"},
        {R"([null,null,"codex",null,"auto",null,null,false,1])",
         "err invalid length 9, expected fewer elements in array"},
        {R"("codex")", "err invalid type: string \"codex\", expected struct NewThread"},
    };
    for (const auto& c : cases) EXPECT_EQ(from_value<NewThread>(c.input), c.outcome) << c.input;
}

}  // namespace
