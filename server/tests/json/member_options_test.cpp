#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "json/codec.h"
#include "json/record.h"

namespace morvellan_server::json {
namespace options {

// A flag whose absence means something other than its initialiser, and a member never written.
struct Marked {
    int n = 1;
    bool marked = true;
    bool legacy = false;
    bool operator==(const Marked&) const = default;
};
MV_JSON_RECORD(Marked);
MV_JSON_RECORD(Marked) {
    static const auto d =
        json::record<Marked>("Marked", {
                                           json::defaulted<&Marked::n>("n"),
                                           json::defaulted<&Marked::marked>("marked").when_absent(false),
                                           json::defaulted<&Marked::legacy>("legacy").read_only(),
                                       });
    return d;
}

struct Outer {
    Marked inner;
    bool operator==(const Outer&) const = default;
};
MV_JSON_RECORD(Outer);
MV_JSON_RECORD(Outer) {
    static const auto d = json::record<Outer>("Outer", {json::defaulted<&Outer::inner>("inner")});
    return d;
}

struct Empty {
    bool operator==(const Empty&) const = default;
};
struct One {
    std::string id;
    bool operator==(const One&) const = default;
};
using Choice = std::variant<Empty, One>;
MV_JSON_UNION(Choice);
MV_JSON_UNION(Choice) {
    static const auto d =
        json::tagged_union<Choice>("Choice", "kind",
                                   {
                                       json::alternative<Empty>("empty", "Empty"),
                                       json::alternative<One>("one", "One", {json::required<&One::id>("id")}),
                                   });
    return d;
}

}  // namespace options

namespace {

using options::Choice;
using options::Marked;
using options::Outer;

template <class T>
std::string text(std::string_view doc) {
    auto r = json::from_text<T>(doc);
    return r ? json::to_text(*r) : r.error();
}

template <class T>
std::string value(std::string_view doc) {
    auto r = json::from_value<T>(*json::parse(doc));
    return r ? json::to_text(*r) : r.error();
}

TEST(JsonMemberOptions, WhenAbsent) {
    const std::pair<const char*, const char*> cases[] = {
        {"{}", R"({"n":1,"marked":false})"},
        {"[]", R"({"n":1,"marked":false})"},
        {"[5]", R"({"n":5,"marked":false})"},
        {"[5,true]", R"({"n":5,"marked":true})"},
        {R"({"marked":true})", R"({"n":1,"marked":true})"},
        {R"({"legacy":true})", R"({"n":1,"marked":false})"},
    };
    for (const auto& [doc, written] : cases) {
        EXPECT_EQ(text<Marked>(doc), written) << doc;
        EXPECT_EQ(value<Marked>(doc), written) << doc;
    }
    // A new record keeps its initialiser, and so does a nested record that is itself absent.
    EXPECT_TRUE(Marked{}.marked);
    EXPECT_EQ(text<Outer>("{}"), R"({"inner":{"n":1,"marked":true}})");
    EXPECT_EQ(text<Outer>(R"({"inner":{}})"), R"({"inner":{"n":1,"marked":false}})");
    EXPECT_EQ(value<Outer>(R"({"inner":[2]})"), R"({"inner":{"n":2,"marked":false}})");
}

TEST(JsonMemberOptions, ReadOnlyIsReadAndNeverWritten) {
    auto m = json::from_text<Marked>(R"({"legacy":true})");
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->legacy);
    EXPECT_EQ(json::to_text(*m), R"({"n":1,"marked":false})");
    EXPECT_EQ(json::write_text(json::to_value(*m)), R"({"marked":false,"n":1})");
    auto v = json::from_value<Marked>(*json::parse("[1,true,true]"));
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->legacy);
}

TEST(JsonMemberOptions, LongArraysFromValues) {
    // Every element a record has is read before the length is judged.
    EXPECT_EQ(value<Marked>(R"([1,"x",true,4])"), "invalid type: string \"x\", expected a boolean");
    EXPECT_EQ(value<Marked>("[1,true,true,4]"), "invalid length 4, expected fewer elements in array");
    // A union's variant given as a longer array names how many elements it wanted.
    EXPECT_EQ(value<Choice>(R"(["one","a","b"])"), "invalid length 2, expected 1 element in sequence");
    EXPECT_EQ(value<Choice>(R"(["empty",1])"), "invalid length 1, expected 0 elements in sequence");
    EXPECT_EQ(value<Choice>(R"(["one"])"), "invalid length 0, expected struct variant Choice::One with 1 element");
    EXPECT_EQ(value<Choice>(R"(["one",5,6])"), "invalid type: integer `5`, expected a string");
    EXPECT_EQ(value<Choice>(R"(["one","a"])"), R"({"kind":"one","id":"a"})");
}

}  // namespace
}  // namespace morvellan_server::json
