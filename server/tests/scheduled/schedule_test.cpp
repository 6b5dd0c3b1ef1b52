#include "scheduled/schedule.h"

#include <gtest/gtest.h>

#include "support/record_cases.h"

namespace json = morvellan_server::json;
using namespace morvellan_server::scheduled;
using morvellan_test::Case;

namespace {

std::string column(std::string_view text) {
    auto r = schedule_from_json(text);
    return r ? "ok " + json::to_text(*r) : "err " + r.error();
}

TEST(Schedules, Column) {
    const Case cases[] = {
        {R"({"type":"hourly","intervalHours":0})", R"(ok {"type":"hourly","intervalHours":0})"},
        {R"({"intervalHours":4294967295,"type":"hourly"})", R"(ok {"type":"hourly","intervalHours":4294967295})"},
        {R"({"type":"daily","time":"24:00"})", R"(ok {"type":"daily","time":"24:00"})"},
        {R"({"time":"09:00","type":"weekdays","note":[1]})", R"(ok {"type":"weekdays","time":"09:00"})"},
        {R"({"type":"weekly","days":["SU",{"MO":null},"MO",{"FR":{}},0,4],"time":"08:30"})",
         R"(ok {"type":"weekly","days":["SU","MO","MO","FR","MO","FR"],"time":"08:30"})"},
        {R"(["weekly",[],"08:30"])", R"(ok {"type":"weekly","days":[],"time":"08:30"})"},
        {R"({"type":"weekly","days":["Mo"],"time":"08:30"})",
         "err unknown variant `Mo`, expected one of `MO`, `TU`, `WE`, `TH`, `FR`, `SA`, `SU` at line 1 column 46"},
        {R"({"type":"weekly","days":[7],"time":"08:30"})",
         "err invalid value: integer `7`, expected variant index 0 <= i < 7 at line 1 column 43"},
        {R"({"type":"weekly","days":[{"MO":1}],"time":"08:30"})",
         "err invalid type: integer `1`, expected unit at line 1 column 50"},
        {R"({"type":"weekly","days":[{"MO":null,"TU":null}],"time":"08:30"})",
         "err invalid value: map, expected map with a single key at line 1 column 63"},
        {R"({"type":"weekly","days":[true],"time":"08:30"})",
         "err invalid type: boolean `true`, expected string or map at line 1 column 46"},
        {R"({"type":"weekly","time":"08:30"})", "err missing field `days` at line 1 column 32"},
        {R"({"type":"hourly","intervalHours":1.5})",
         "err invalid type: floating point `1.5`, expected u32 at line 1 column 37"},
        {R"({"type":"hourly","intervalHours":4294967296})",
         "err invalid value: integer `4294967296`, expected u32 at line 1 column 44"},
        {R"({"type":"monthly"})",
         "err unknown variant `monthly`, expected one of `hourly`, `daily`, `weekdays`, `weekly` at line 1 column 18"},
        {R"({"time":"08:30"})", "err missing field `type` at line 1 column 16"},
        {R"(["daily"])",
         "err invalid length 0, expected struct variant Schedule::Daily with 1 element at line 1 column 9"},
        {R"(["weekly",[]])",
         "err invalid length 1, expected struct variant Schedule::Weekly with 2 elements at line 1 column 13"},
        {R"("daily")",
         "err invalid type: string \"daily\", expected internally tagged enum Schedule at line 1 column 7"},
    };
    for (const auto& c : cases) EXPECT_EQ(column(c.input), c.outcome) << c.input;
    // The same forms from a parsed value (a command argument).
    EXPECT_EQ(morvellan_test::from_value<Schedule>(R"({"type":"weekly","days":[4,{"SA":{}}],"time":"t"})"),
              R"(ok {"type":"weekly","days":["FR","SA"],"time":"t"})");
    EXPECT_EQ(morvellan_test::from_value<Schedule>(R"({"type":"weekly","days":["mo"],"time":"t"})"),
              "err unknown variant `mo`, expected one of `MO`, `TU`, `WE`, `TH`, `FR`, `SA`, `SU`");
    // A list of days read from text on its own accepts the same forms.
    EXPECT_EQ(morvellan_test::from_text<std::vector<Weekday>>(R"([6,{"MO":{}},"TU"])"), R"(ok ["SU","MO","TU"])");
    EXPECT_TRUE(morvellan_test::golden(Schedule{Weekly{{Weekday::Mo, Weekday::Su}, "07:05"}},
                                       R"({"type":"weekly","days":["MO","SU"],"time":"07:05"})"));
}

// A command argument and the stored column refuse an array with elements left over alike; only the
// column's text adds where it stopped.
TEST(Schedules, ATooLongArrayIsRefusedAlikeOnBothPaths) {
    const struct {
        const char* input;
        const char* refusal;
        int column;
    } cases[] = {
        {R"(["hourly",1,2])", "invalid length 2, expected fewer elements in array", 14},
        {R"(["daily","09:00","x"])", "invalid length 2, expected fewer elements in array", 21},
        {R"(["weekly",[],"08:30",null])", "invalid length 3, expected fewer elements in array", 26},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(morvellan_test::from_value<Schedule>(c.input), std::string("err ") + c.refusal) << c.input;
        EXPECT_EQ(column(c.input), std::string("err ") + c.refusal + " at line 1 column " + std::to_string(c.column))
            << c.input;
    }
}

}  // namespace
