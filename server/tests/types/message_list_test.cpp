#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "full_records.h"
#include "types/message_list.h"

namespace json = morvellan_server::json;

namespace morvellan_server::types {
namespace {

MessageList three() {
    Message a = morvellan_test::user_message(), b = morvellan_test::full_message(), c = a;
    a.id = "a", b.id = "b", c.id = "c";
    return {a, b, c};
}

std::string ids(const MessageList& list) {
    std::string out;
    for (const Message& m : list) out += m.id;
    return out;
}

TEST(MessageList, CopySharesAndEditClonesOnlyWhatItChanges) {
    const MessageList original = three();
    MessageList copy = original;
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(copy.same_object(i, original));

    copy.edit(1).approvals[0].answers["q1"].push_back("B");
    EXPECT_FALSE(copy.same_object(1, original));
    EXPECT_TRUE(copy.same_object(0, original));
    EXPECT_TRUE(copy.same_object(2, original));
    EXPECT_EQ(original, three());
    EXPECT_NE(copy, original);

    // Once unshared, a second edit changes the same object in place.
    const Message* owned = &copy[1];
    copy.edit(1).text = "again";
    EXPECT_EQ(&copy[1], owned);
    EXPECT_EQ(copy[1].text, "again");
}

TEST(MessageList, EqualityIsDeepAndSameObjectNeedsBothLists) {
    const MessageList a = three(), b = three();
    EXPECT_FALSE(a.same_object(0, b));
    EXPECT_EQ(a, b);
    MessageList shorter = a;
    shorter.erase(shorter.end() - 1);
    EXPECT_NE(shorter, a);
    EXPECT_FALSE(shorter.same_object(2, a));
    EXPECT_FALSE(a.same_object(2, shorter));
    MessageList one_field = b;
    one_field.edit_back().queued = true;
    EXPECT_NE(one_field, a);
}

TEST(MessageList, ChangesOfTheSequence) {
    MessageList list = three();
    Message d = list[0];
    d.id = "d";
    EXPECT_EQ(list.insert(list.begin() + 1, d)->id, "d");
    EXPECT_EQ(ids(list), "adbc");
    EXPECT_EQ(list.erase(list.begin(), list.begin() + 2)->id, "b");
    EXPECT_EQ(ids(list), "bc");
    list.push_back(d);
    EXPECT_EQ(list.front().id, "b");
    EXPECT_EQ(list.back().id, "d");
    EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const Message& m) { return m.id == "d"; }), 1);
    list.clear();
    EXPECT_TRUE(list.empty());
}

// The JSON form is the vector's, on both paths and in the errors.
TEST(MessageList, JsonIsThatOfAVector) {
    const MessageList list = three();
    const std::vector<Message> vector(list.begin(), list.end());
    EXPECT_EQ(json::to_text(list), json::to_text(vector));
    EXPECT_EQ(json::to_value(list), json::to_value(vector));
    EXPECT_EQ(json::from_text<MessageList>(json::to_text(vector)).value(), list);
    EXPECT_EQ(json::from_value<MessageList>(json::to_value(vector)).value(), list);
    for (const char* bad : {"{}", "[{\"id\":\"m\"}]", "[1]"}) {
        EXPECT_EQ(json::from_text<MessageList>(bad).error(), json::from_text<std::vector<Message>>(bad).error()) << bad;
        const auto value = json::from_text<json::Value>(bad).value();
        EXPECT_EQ(json::from_value<MessageList>(value).error(), json::from_value<std::vector<Message>>(value).error())
            << bad;
    }
}

// Copies on two workers edit and drop the same messages at once: each sees only its own changes.
TEST(MessageList, CopiesOnTwoWorkers) {
    const MessageList shared = three();
    auto work = [&shared](std::string text) {
        for (int round = 0; round < 200; ++round) {
            MessageList mine = shared;
            for (std::size_t i = 0; i < mine.size(); ++i) mine.edit(i).text = text;
            for (const Message& m : mine) {
                if (m.text != text) ADD_FAILURE() << m.text;
            }
        }
    };
    std::thread one(work, "one"), two(work, "two");
    one.join();
    two.join();
    EXPECT_EQ(shared, three());
}

}  // namespace
}  // namespace morvellan_server::types
