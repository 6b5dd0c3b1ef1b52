#include "json/codec.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "json/writer.h"
#include "sample_records.h"
#include "support/record_cases.h"
#include "support/result_assert.h"
#include "utf8/utf8.h"

namespace morvellan_server::json {
namespace {

using sample::Action;
using sample::Holder;
using sample::Sample;

using morvellan_test::from_text;
using morvellan_test::from_value;

using morvellan_test::Case;

const char* const kMinimal = R"(ok {"name":"a","count":null,"flag":false,"color":"red","scores":{}})";

TEST(JsonCodec, RecordFromText) {
    const Case cases[] = {
        {R"({"name":"a"})", kMinimal},
        {" \t\r\n{\"name\":\"a\"}\n\t ", kMinimal},
        {"{}", "err missing field `name` at line 1 column 2"},
        {R"({"count":1})", "err missing field `name` at line 1 column 11"},
        {R"({"name":"a","name":"a"})", "err duplicate field `name` at line 1 column 18"},
        {R"({"name":"a","flag":true,"flag":tru})", "err duplicate field `flag` at line 1 column 30"},
        // Unknown members are skipped whatever they hold, and names are case-sensitive.
        {R"({"x":[{"y":[1,-2.5e3,{"z":null}],"w":"\u00e9"}],"Name":{},"name":"a","x":1})", kMinimal},
        {R"({"x":[1,,2],"name":"a"})", "err expected value at line 1 column 9"},
        {R"({"x":{"a" 1},"name":"a"})", "err expected `:` at line 1 column 11"},
        {R"({"name":"a","count":null})", kMinimal},
        {R"({"name":"a","flag":null})", "err invalid type: null, expected a boolean at line 1 column 23"},
        {R"({"name":null})", "err invalid type: null, expected a string at line 1 column 12"},
        {R"({"name":"a","count":-1})", "err invalid value: integer `-1`, expected u32 at line 1 column 22"},
        {R"({"name":"a","count":4294967296})",
         "err invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
        {R"({"name":"a","count":4294967295})",
         R"(ok {"name":"a","count":4294967295,"flag":false,"color":"red","scores":{}})"},
        {R"({"name":"a","count":1.5})", "err invalid type: floating point `1.5`, expected u32 at line 1 column 23"},
        {R"({"name":"a","count":"1"})", "err invalid type: string \"1\", expected u32 at line 1 column 23"},
        {R"({"name":"a","scores":{"k":1,"k":-2}})",
         R"(ok {"name":"a","count":null,"flag":false,"color":"red","scores":{"k":-2}})"},
        {R"({"name":"a","tags":["x",5]})", "err invalid type: integer `5`, expected a string at line 1 column 25"},
        {R"({"name":"a","tags":null})", "err invalid type: null, expected a sequence at line 1 column 23"},
        {R"({"name":"a","tags":{}})", "err invalid type: map, expected a sequence at line 1 column 20"},
        // Enumerations: the text, or an object with one member holding null.
        {R"({"name":"a","color":{"green":null}})",
         R"(ok {"name":"a","count":null,"flag":false,"color":"green","scores":{}})"},
        {R"({"name":"a","color":"crimson"})", kMinimal},
        {R"({"name":"a","color":{"green":1}})", "err invalid type: integer `1`, expected unit at line 1 column 30"},
        {R"({"name":"a","color":{"green":null,"red":null}})", "err expected value at line 1 column 39"},
        {R"({"name":"a","color":{}})", "err expected value at line 1 column 22"},
        {R"({"name":"a","color":null})", "err expected value at line 1 column 21"},
        {R"({"name":"a","color":"Green"})",
         "err unknown variant `Green`, expected one of `red`, `green`, `dark-blue`, `crimson` at line 1 column 27"},
        // The array form.
        {R"(["a",5,true,"n","dark-blue",["t"],{"k":1}])",
         R"(ok {"name":"a","count":5,"flag":true,"note":"n","color":"dark-blue","tags":["t"],"scores":{"k":1}})"},
        {R"(["a",null])", kMinimal},
        {R"(["a"])", "err invalid length 1, expected struct Sample with 7 elements at line 1 column 5"},
        {R"([])", "err invalid length 0, expected struct Sample with 7 elements at line 1 column 2"},
        {R"(["a",5,true,"n","red",[],{},1])", "err trailing characters at line 1 column 29"},
        {R"(["a",5,])", "err trailing comma at line 1 column 8"},
        // Malformed texts.
        {"", "err EOF while parsing a value at line 1 column 0"},
        {"   ", "err EOF while parsing a value at line 1 column 3"},
        {R"({"name":"a"} x)", "err trailing characters at line 1 column 14"},
        {R"({"name":"a"}{})", "err trailing characters at line 1 column 13"},
        {R"({"name":"a",})", "err trailing comma at line 1 column 13"},
        {R"({"name":"a")", "err EOF while parsing an object at line 1 column 11"},
        {R"({"name":"a)", "err EOF while parsing a string at line 1 column 10"},
        {R"({"name")", "err EOF while parsing an object at line 1 column 7"},
        {R"({1:2})", "err key must be a string at line 1 column 2"},
        {R"({"name":"a" "flag":true})", "err expected `,` or `}` at line 1 column 13"},
        {"{\"name\":\"a\nb\"}",
         "err control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {R"({"name":"\q"})", "err invalid escape at line 1 column 11"},
        {R"("x")", "err invalid type: string \"x\", expected struct Sample at line 1 column 3"},
        {R"(7)", "err invalid type: integer `7`, expected struct Sample at line 1 column 1"},
        {"{\"name\":\"a\",\n  \"flag\": 1}", "err invalid type: integer `1`, expected a boolean at line 2 column 11"},
    };
    for (const auto& c : cases) EXPECT_EQ(from_text<Sample>(c.input), c.outcome) << c.input;
}

TEST(JsonCodec, RecordFromValue) {
    const Case cases[] = {
        {R"({"name":"a"})", kMinimal},
        {"{}", "err missing field `name`"},
        {R"({"name":"a","count":-1})", "err invalid value: integer `-1`, expected u32"},
        {R"({"name":"a","count":2.0})", "err invalid type: floating point `2.0`, expected u32"},
        {R"({"name":"a","flag":null})", "err invalid type: null, expected a boolean"},
        // A parsed object keeps the later of two equal names.
        {R"({"name":"a","name":"b"})", R"(ok {"name":"b","count":null,"flag":false,"color":"red","scores":{}})"},
        // Members are visited in name order, which decides the error reported.
        {R"({"name":1,"flag":"x"})", "err invalid type: string \"x\", expected a boolean"},
        {R"({"name":"a","color":{"green":null}})",
         R"(ok {"name":"a","count":null,"flag":false,"color":"green","scores":{}})"},
        {R"({"name":"a","color":{}})", "err invalid value: map, expected map with a single key"},
        {R"({"name":"a","color":{"red":null,"green":null}})", "err invalid value: map, expected map with a single key"},
        {R"({"name":"a","color":{"green":[]}})", "err invalid type: sequence, expected unit"},
        {R"({"name":"a","color":5})", "err invalid type: integer `5`, expected string or map"},
        {R"({"name":"a","color":"Red"})",
         "err unknown variant `Red`, expected one of `red`, `green`, `dark-blue`, `crimson`"},
        {R"(["a",5,true,"n","red",[],{}])",
         R"(ok {"name":"a","count":5,"flag":true,"note":"n","color":"red","scores":{}})"},
        {R"(["a",5,true,"n","red",[],{},1])", "err invalid length 8, expected fewer elements in array"},
        {R"(["a"])", "err invalid length 1, expected struct Sample with 7 elements"},
        {R"(true)", "err invalid type: boolean `true`, expected struct Sample"},
    };
    for (const auto& c : cases) EXPECT_EQ(from_value<Sample>(c.input), c.outcome) << c.input;
}

TEST(JsonCodec, TextAndValueReadersAgree) {
    const char* docs[] = {
        R"({"name":"a"})",
        R"({"tags":["x","y"],"name":"é\"\\","scores":{"b":-9223372036854775808,"a":9}})",
        R"(["a",1,true,null,{"dark-blue":null}])",
        R"({"count":0,"note":"","name":"","color":"crimson","flag":false})",
    };
    for (const char* doc : docs) {
        auto t = json::from_text<Sample>(doc);
        auto v = json::from_value<Sample>(*json::parse(doc));
        MV_ASSERT_OK(t) << doc;
        MV_ASSERT_OK(v) << doc;
        EXPECT_EQ(*t, *v) << doc;
        // Written text has no white space outside strings and reads back equal.
        const std::string text = json::to_text(*t);
        auto again = json::from_text<Sample>(text);
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *t);
    }
}

TEST(JsonCodec, ValueWriterPutsMembersInNameOrder) {
    Sample s;
    s.name = "n";
    s.note = "x";
    s.tags = {"t"};
    EXPECT_EQ(json::write_text(json::to_value(s)),
              R"({"color":"red","count":null,"flag":false,"name":"n","note":"x","scores":{},"tags":["t"]})");
    EXPECT_EQ(json::to_text(s),
              R"({"name":"n","count":null,"flag":false,"note":"x","color":"red","tags":["t"],"scores":{}})");
}

TEST(JsonCodec, TaggedUnion) {
    const Case text_cases[] = {
        {R"({"type":"command","command":"ls"})", R"(ok {"type":"command","command":"ls"})"},
        {R"({"command":"ls","extra":[1,{}],"type":"command"})", R"(ok {"type":"command","command":"ls"})"},
        {R"({"type":"builtin","name":"b"})", R"(ok {"type":"builtin","name":"b"})"},
        {R"({"type":"none","anything":1})", R"(ok {"type":"none"})"},
        {R"({"command":"ls"})", "err missing field `type` at line 1 column 16"},
        {R"({"type":"Command","command":"ls"})",
         "err unknown variant `Command`, expected one of `command`, `builtin`, `none` at line 1 column 33"},
        {R"({"type":1})", "err invalid type: integer `1`, expected variant identifier at line 1 column 9"},
        {R"({"type":"none","type":"none"})", "err duplicate field `type` at line 1 column 21"},
        {R"({"type":"command","command":"a","command":"b"})", "err duplicate field `command` at line 1 column 46"},
        {R"({"type":"command"})", "err missing field `command` at line 1 column 18"},
        // Held members are read by the value rules.
        {R"({"type":"command","command":"a","color":5})",
         "err invalid type: integer `5`, expected string or map at line 1 column 42"},
        {R"({"type":"command","command":"a","color":{}})",
         "err invalid value: map, expected map with a single key at line 1 column 43"},
        {R"({"type":"command","command":"a","color":{"green":null}})",
         R"(ok {"type":"command","command":"a","color":"green"})"},
        {R"(["builtin","b"])", R"(ok {"type":"builtin","name":"b"})"},
        {R"(["builtin"])",
         "err invalid length 0, expected struct variant Action::Builtin with 1 element at line 1 column 11"},
        {R"(["builtin","b",2])", "err invalid length 2, expected fewer elements in array at line 1 column 17"},
        {R"([])", "err missing field `type` at line 1 column 2"},
        {R"("command")",
         "err invalid type: string \"command\", expected internally tagged enum Action at line 1 column 9"},
    };
    for (const auto& c : text_cases) EXPECT_EQ(from_text<Action>(c.input), c.outcome) << c.input;
    // Inside other values, and past the depth budget in a member nobody reads.
    EXPECT_EQ(from_text<std::vector<Action>>(R"([{"type":"none"},{"type":"command","command":"a","color":5}])"),
              "err invalid type: integer `5`, expected string or map at line 1 column 59");
    const std::string deep = std::string(130, '[') + std::string(130, ']');
    EXPECT_EQ(from_text<Action>(R"({"type":"none","x":)" + deep + "}"),
              "err recursion limit exceeded at line 1 column 146");

    const Case value_cases[] = {
        {R"({"command":"ls","type":"command"})", R"(ok {"type":"command","command":"ls"})"},
        {R"({"command":"ls"})", "err missing field `type`"},
        {R"({"type":null})", "err invalid type: null, expected variant identifier"},
        {R"(["none"])", R"(ok {"type":"none"})"},
        {R"(5)", "err invalid type: integer `5`, expected internally tagged enum Action"},
    };
    for (const auto& c : value_cases) EXPECT_EQ(from_value<Action>(c.input), c.outcome) << c.input;

    Action a = sample::Builtin{"b"};
    EXPECT_EQ(json::write_text(json::to_value(a)), R"({"name":"b","type":"builtin"})");
}

TEST(JsonCodec, DepthBudget) {
    const auto nested = [](int levels) {
        return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
    };
    // The record's own object is the first level.
    EXPECT_TRUE(json::from_text<Holder>("{\"payload\":" + nested(126) + "}"));
    EXPECT_EQ(json::from_text<Holder>("{\"payload\":" + nested(127) + "}").error(),
              "recursion limit exceeded at line 1 column 138");
    EXPECT_TRUE(json::parse(nested(127)));
    EXPECT_EQ(json::parse(nested(128)).error(), "recursion limit exceeded at line 1 column 128");
    // Skipped values are not counted, are not read recursively, and are still checked.
    const std::string deep = nested(1000000);
    auto skipped = json::from_text<Sample>("{\"x\":" + deep + ",\"name\":\"deep\"}");
    MV_ASSERT_OK(skipped);
    EXPECT_EQ(skipped->name, "deep");
    const std::string deep_objects = [] {
        std::string s;
        for (int i = 0; i < 1000000; ++i) s += "{\"a\":";
        s += "1";
        s.append(1000000, '}');
        return s;
    }();
    EXPECT_TRUE(json::from_text<Sample>("{\"x\":" + deep_objects + ",\"name\":\"d\"}"));
    EXPECT_FALSE(json::from_text<Sample>("{\"x\":" + deep.substr(0, deep.size() - 1) + ",\"name\":\"d\"}"));
    EXPECT_EQ(json::parse(deep).error(), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonCodec, Numbers) {
    const Case cases[] = {
        {R"({"big":18446744073709551615,"delta":-9223372036854775808})",
         R"(ok {"payload":null,"size":1.0,"ratio":0.0,"delta":-9223372036854775808,"big":18446744073709551615})"},
        {R"({"big":18446744073709551616})",
         "err invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 27"},
        {R"({"delta":9223372036854775808})",
         "err invalid value: integer `9223372036854775808`, expected i64 at line 1 column 28"},
        {R"({"ratio":-0})", R"(ok {"payload":null,"size":1.0,"ratio":-0.0,"delta":0,"big":0})"},
        {R"({"ratio":1e400})", "err number out of range at line 1 column 14"},
        {R"({"ratio":1e-400})", R"(ok {"payload":null,"size":1.0,"ratio":0.0,"delta":0,"big":0})"},
        {R"({"ratio":01})", "err invalid number at line 1 column 11"},
        {R"({"ratio":1.})", "err invalid number at line 1 column 12"},
        {R"({"ratio":-})", "err invalid number at line 1 column 11"},
        {R"({"ratio":1e})", "err invalid number at line 1 column 12"},
        {R"({"size":14,"ratio":0.1})", R"(ok {"payload":null,"size":14.0,"ratio":0.1,"delta":0,"big":0})"},
        {R"({"size":1.2,"ratio":1e20})", R"(ok {"payload":null,"size":1.2,"ratio":1e20,"delta":0,"big":0})"},
        {R"({"size":1e39})", "err invalid value: floating point `1e39`, expected f32 at line 1 column 12"},
        {R"({"size":3.4028235e38})", R"(ok {"payload":null,"size":3.4028235e38,"ratio":0.0,"delta":0,"big":0})"},
    };
    for (const auto& c : cases) EXPECT_EQ(from_text<Holder>(c.input), c.outcome) << c.input;

    const std::pair<double, const char*> doubles[] = {
        {1.0, "1.0"},         {0.1, "0.1"},       {1e20, "1e20"},
        {1.5e-7, "1.5e-7"},   {1e16, "1e16"},     {1e15, "1000000000000000.0"},
        {123.456, "123.456"}, {0.0001, "0.0001"}, {0.00001, "0.00001"},
        {0.000001, "1e-6"},   {-2.5, "-2.5"},     {1.2345678901234568e17, "1.2345678901234568e17"},
        {5e-324, "5e-324"},
    };
    for (const auto& [d, text] : doubles) EXPECT_EQ(json::to_text(d), text);
    EXPECT_EQ(json::to_text(14.0f), "14.0");
    EXPECT_EQ(json::to_text(1.2f), "1.2");
    EXPECT_EQ(json::to_text(std::numeric_limits<double>::infinity()), "null");
    // Parsed numbers keep their kind.
    auto v = json::parse(R"([18446744073709551615,-1,1.0,-0,18446744073709551616])");
    ASSERT_TRUE(v);
    EXPECT_TRUE((*v)[0].is_number_unsigned());
    EXPECT_TRUE((*v)[1].is_number_integer() && !(*v)[1].is_number_unsigned());
    EXPECT_TRUE((*v)[2].is_number_float());
    EXPECT_TRUE((*v)[3].is_number_float());
    EXPECT_TRUE((*v)[4].is_number_float());
    // The value of a 32-bit float is its exact widening.
    Holder h;
    h.size = 1.2f;
    EXPECT_EQ(json::write_text(json::to_value(h)),
              R"({"big":0,"delta":0,"payload":null,"ratio":0.0,"size":1.2000000476837158})");
}

TEST(JsonCodec, Strings) {
    EXPECT_EQ(json::to_text(std::string("\"\\\b\t\n\f\r\x01\x1f\x7f é/")), R"("\"\\\b\t\n\f\r\u0001\u001f)"
                                                                           "\x7f"
                                                                           R"( é/")");
    const Case cases[] = {
        {R"("\ud83d\ude00 \u00e9 \/ \"")", "ok \"\xF0\x9F\x98\x80 \xC3\xA9 / \\\"\""},
        {R"("\ud83d")", "err lone leading surrogate in hex escape at line 1 column 7"},
        {R"("\ud83dx")", "err lone leading surrogate in hex escape at line 1 column 7"},
        {R"("\ude00")", "err invalid unicode code point at line 1 column 7"},
        {R"("\u12G4")", "err invalid escape at line 1 column 6"},
        {"\"a\xC3(\"", "err invalid unicode code point at line 1 column 3"},
        {"\"\xED\xA0\x80\"", "err invalid unicode code point at line 1 column 2"},
        {"\"\xF0\x9F\x98\"", "err invalid unicode code point at line 1 column 2"},
        {"\"\\u0000\"", "ok \"\\u0000\""},
    };
    for (const auto& c : cases) EXPECT_EQ(from_text<std::string>(c.input), c.outcome) << c.input;
}

// Plain text is scanned several bytes at a time: whatever ends a run is found at every offset.
TEST(JsonCodec, StringsStopAtTheExactByteAtAnyOffset) {
    const std::string tail(19, 'b');
    for (std::size_t k = 0; k < 20; ++k) {
        const std::string pad(k, 'a');
        const std::string column = std::to_string(k + 2);
        const std::pair<std::string, std::string> cases[] = {
            {"\"" + pad + "\"", "ok \"" + pad + "\""},
            {"\"" + pad + "\\t" + tail + "\"", "ok \"" + pad + "\\t" + tail + "\""},
            {"\"" + pad + "\xC3\xA9" + tail + "\"", "ok \"" + pad + "\xC3\xA9" + tail + "\""},
            {"\"" + pad + "\x01" + tail + "\"",
             "err control character (\\u0000-\\u001F) found while parsing a string at line 1 column " + column},
            {"\"" + pad + "\xFF" + tail + "\"", "err invalid unicode code point at line 1 column " + column},
            {"\"" + pad + "\x7F" + tail, "err EOF while parsing a string at line 1 column " + std::to_string(k + 21)},
        };
        for (const auto& [input, outcome] : cases) EXPECT_EQ(from_text<std::string>(input), outcome) << input;
    }
}

// Whatever bytes a text holds, what is written is UTF-8 and reads back: a stray byte is U+FFFD.
TEST(JsonCodec, WrittenTextIsAlwaysUtf8) {
    const std::pair<std::string, std::string> cases[] = {
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
        {"a\xFF", "\"a\xEF\xBF\xBD\""},
        {"a\xC3(", "\"a\xEF\xBF\xBD(\""},
        {"\xF0\x9F\x98", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xED\xA0\x80\n", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\\n\""},
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const auto& [bytes, written] : cases) {
        EXPECT_EQ(json::to_text(bytes), written);
        EXPECT_TRUE(json::from_text<std::string>(written)) << written;
        json::Value object = json::Value::object();
        object[bytes] = bytes;  // names are written the same way
        EXPECT_EQ(json::write_text(object), "{" + written + ":" + written + "}");
    }
}

// Long plain runs are taken whole words at a time: what needs care is found at every offset in a
// word, and next to plain bytes at the edges of the wanted ranges.
TEST(JsonCodec, EscapesAtEveryOffsetOfALongText) {
    const std::pair<std::string, std::string> cases[] = {
        {"\"", "\\\""},
        {"\\", "\\\\"},
        {"\n", "\\n"},
        {"\x1b", "\\u001b"},
        {"\x1f", "\\u001f"},
        {std::string(1, '\0'), "\\u0000"},
        {"\x7f", "\x7f"},
        {" !#[]~", " !#[]~"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"\xE4\xB8\xAD", "\xE4\xB8\xAD"},
        {"\xFF", "\xEF\xBF\xBD"},
        {"\xE4\xB8", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xE0\xA0\x80\xF0\x9F\x98\x80", "\xE0\xA0\x80\xF0\x9F\x98\x80"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xC3", "\xEF\xBF\xBD"},
        {"\xE4x\xAD", "\xEF\xBF\xBDx\xEF\xBF\xBD"},
        {"\r\n\t\b\f\x1b[0m\"", "\\r\\n\\t\\b\\f\\u001b[0m\\\""},
    };
    const std::string pad(40, 'a');
    for (const auto& [bytes, written] : cases) {
        for (std::size_t k = 0; k <= pad.size(); ++k) {
            const std::string text = pad.substr(0, k) + bytes + pad.substr(k);
            EXPECT_EQ(json::to_text(text), "\"" + pad.substr(0, k) + written + pad.substr(k) + "\"")
                << "at " << k << ": " << written;
        }
    }
    // Output six times the text's length: the room grows as it goes.
    std::string controls, escaped;
    for (int i = 0; i < 5000; ++i) {
        controls += i % 7 == 0 ? "\xE4\xB8\xAD" : "\x01";
        escaped += i % 7 == 0 ? "\xE4\xB8\xAD" : "\\u0001";
    }
    EXPECT_EQ(json::to_text(controls), "\"" + escaped + "\"");
}

// The quoted form of a text, escaped one byte at a time: the reference for the block writer.
std::string one_by_one(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const char* const shorthand = c == '\b'   ? "\\b"
                                      : c == '\t' ? "\\t"
                                      : c == '\n' ? "\\n"
                                      : c == '\f' ? "\\f"
                                      : c == '\r' ? "\\r"
                                      : c == '"'  ? "\\\""
                                      : c == '\\' ? "\\\\"
                                                  : nullptr;
        if (shorthand != nullptr) {
            out += shorthand;
            ++i;
        } else if (c < 0x20) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\u%04x", c);
            out += hex;
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else if (const std::size_t n = utf8::sequence_length(text, i); n != 0) {
            out.append(text.substr(i, n));
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out + "\"";
}

// Texts of every kind of byte in random runs, against escaping one byte at a time.
TEST(JsonCodec, RandomTextsAreWrittenAsEscapingByteByByteWould) {
    const char* const parts[] = {"a",
                                 "plain text ",
                                 "\x1b[38;5;1m",
                                 "\r\n",
                                 "\"",
                                 "\\",
                                 "\t",
                                 "" /* a NUL, below */,
                                 "\xC3\xA9",
                                 "\xE4\xB8\xAD",
                                 "\xF0\x9F\x98\x80",
                                 "\xFF",
                                 "\xE4\xB8",
                                 "\xED\xA0\x80",
                                 "\x80",
                                 "\xF4\x90\x80\x80"};
    std::uint32_t seed = 3;
    for (int round = 0; round < 300; ++round) {
        std::string text;
        seed = seed * 1664525u + 1013904223u;
        const std::size_t length = (seed >> 8) % 400;
        while (text.size() < length) {
            seed = seed * 1664525u + 1013904223u;
            const std::size_t pick = (seed >> 8) % std::size(parts);
            text += pick == 7 ? std::string(1, '\0') : std::string(parts[pick]);
        }
        ASSERT_EQ(json::to_text(text), one_by_one(text)) << "round " << round;
    }
}

// Each text grows the output by what that text can need, never by the whole document's size: into
// a string with room for everything, many mid-sized texts are written without a new allocation.
TEST(JsonCodec, ATextGrowsTheOutputByItsOwnNeedNotTheDocuments) {
    std::vector<std::string> texts;
    std::uint32_t seed = 11;
    const auto next = [&] { return (seed = seed * 1664525u + 1013904223u) >> 8; };
    for (int i = 0; i < 20000; ++i) {
        std::string text(40 + next() % 161, 'x');
        for (char& c : text) c = static_cast<char>('a' + next() % 26);
        // Every other text holds escapes, some of them more than half its length again.
        if (i % 2 == 1) {
            const std::size_t escapes = next() % (text.size() / (i % 4 == 1 ? 8 : 2));
            for (std::size_t k = 0; k < escapes; ++k) text[next() % text.size()] = "\"\\\n\x01"[next() % 4];
        }
        texts.push_back(std::move(text));
    }
    std::string reference;
    for (const std::string& text : texts) reference += one_by_one(text);

    std::string out;
    out.reserve(reference.size() + 64 * 1024);
    const std::size_t capacity = out.capacity();
    for (const std::string& text : texts) json::append_quoted(out, text);
    EXPECT_EQ(out.capacity(), capacity);
    EXPECT_TRUE(out == reference);
}

TEST(JsonCodec, ParsedValues) {
    auto v = json::parse(R"({"b":1,"a":[true,null,"x"],"b":2})");
    ASSERT_TRUE(v);
    EXPECT_EQ(json::write_text(*v), R"({"a":[true,null,"x"],"b":2})");
    auto o = json::parse_ordered(R"({"b":1,"a":2})");
    ASSERT_TRUE(o);
    EXPECT_EQ(json::write_text(*o), R"({"b":1,"a":2})");
    EXPECT_EQ(json::parse("[1,2").error(), "EOF while parsing a list at line 1 column 4");
    EXPECT_EQ(json::parse("nul").error(), "EOF while parsing a value at line 1 column 3");
    EXPECT_EQ(json::parse("nulx").error(), "expected ident at line 1 column 4");
    EXPECT_EQ(json::parse("[1 2]").error(), "expected `,` or `]` at line 1 column 4");
    EXPECT_EQ(json::parse("{\"a\":1}\n\nx").error(), "trailing characters at line 3 column 1");
}

}  // namespace
}  // namespace morvellan_server::json
