#include <gtest/gtest.h>

#include "json/codec.h"
#include "json/record.h"
#include "json/value.h"

namespace morvellan_server::json {
namespace eof {

struct Flag {
    bool on = false;
};
MV_JSON_RECORD(Flag);
MV_JSON_RECORD(Flag) {
    static const auto d =
        morvellan_server::json::record<Flag>("Flag", {
                                                         morvellan_server::json::defaulted<&Flag::on>("on"),
                                                     });
    return d;
}

}  // namespace eof

namespace {

// Where a text ends says what it ended inside, in read and in skipped values alike.
TEST(JsonReader, EndOfText) {
    const std::pair<const char*, const char*> cases[] = {
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{ ", "EOF while parsing an object at line 1 column 2"},
        {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {R"({"a":{)", "EOF while parsing an object at line 1 column 6"},
    };
    for (const auto& [text, error] : cases) EXPECT_EQ(json::parse(text).error(), error) << text;
    // An unknown member is skipped, not read, and ends the same way.
    struct Skipped {
        const char* text;
        const char* error;
    };
    const Skipped skipped[] = {
        {R"({"x":{)", "EOF while parsing an object at line 1 column 6"},
        {R"({"x":[)", "EOF while parsing a list at line 1 column 6"},
        {R"({"x":[1,)", "EOF while parsing a value at line 1 column 8"},
        {R"({"x":{"a":1)", "EOF while parsing an object at line 1 column 11"},
    };
    for (const auto& c : skipped) {
        EXPECT_EQ(json::from_text<eof::Flag>(c.text).error(), std::string(c.error)) << c.text;
    }
}

}  // namespace
}  // namespace morvellan_server::json
