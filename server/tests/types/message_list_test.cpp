#include "types/message_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <utility>

#include "full_records.h"
#include "json/codec.h"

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

    // Once unshared, a second edit changes the same object in place. Under the thread checker,
    // which cannot follow the fence that makes this sound, every edit clones instead.
    const Message* owned = &copy[1];
    copy.edit(1).text = "again";
#if !defined(__SANITIZE_THREAD__)
    EXPECT_EQ(&copy[1], owned);
#else
    (void)owned;
#endif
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

    // Moved from, by construction or assignment, a list is empty and takes new messages.
    MessageList from = three();
    MessageList to = std::move(from);
    EXPECT_EQ(ids(to), "abc");
    EXPECT_TRUE(from.empty());
    EXPECT_EQ(ids(from), "");
    from.push_back(d);
    EXPECT_EQ(ids(from), "d");
    to = std::move(from);
    EXPECT_EQ(ids(to), "d");
    EXPECT_EQ(from.size(), 0u);

    // Shared from another list: the same object, not a copy.
    list.push_back_shared(to, 0);
    EXPECT_EQ(&list[0], &to[0]);
}

// Across several blocks every change matches a vector's, and a copy taken before it keeps what it had.
TEST(MessageList, LongListsBehaveAsAVector) {
    const std::size_t n = 3 * MessageList::kBlock + 5;
    MessageList list;
    std::vector<Message> model;
    for (std::size_t i = 0; i < n; ++i) {
        Message m;
        m.id = "m" + std::to_string(i);
        list.push_back(m);
        model.push_back(m);
    }
    auto same = [](const MessageList& l, const std::vector<Message>& v) {
        return l.size() == v.size() && std::equal(l.begin(), l.end(), v.begin());
    };
    Message added;
    added.id = "new";
    using Step = std::function<void(MessageList&, std::vector<Message>&)>;
    const std::vector<Step> steps = {
        [&](auto& l, auto& v) { l.insert(l.begin() + 70, added), v.insert(v.begin() + 70, added); },
        [&](auto& l, auto& v) { l.erase(l.begin() + 5), v.erase(v.begin() + 5); },
        [&](auto& l, auto& v) { l.edit(130).text = "x", v[130].text = "x"; },
        [&](auto& l, auto& v) { l.erase(l.begin() + 60, l.end() - 3), v.erase(v.begin() + 60, v.end() - 3); },
        [&](auto& l, auto& v) { l.push_back(added), v.push_back(added); },
        [&](auto& l, auto& v) { l.edit_back().queued = true, v.back().queued = true; },
        [&](auto& l, auto& v) { l.insert(l.end(), added), v.insert(v.end(), added); },
    };
    for (const Step& step : steps) {
        const MessageList before = list;
        const std::vector<Message> model_before = model;
        step(list, model);
        ASSERT_TRUE(same(list, model));
        ASSERT_TRUE(same(before, model_before));
        // What the step did not touch is still shared, and only that.
        for (std::size_t i = 0; i < list.size(); ++i) {
            const bool unchanged = i < before.size() && before[i] == list[i];
            if (list.same_object(i, before)) {
                ASSERT_TRUE(unchanged) << i;
            }
        }
    }
    // The steps shrink the list; the edit below must land past the first block.
    while (list.size() <= MessageList::kBlock) list.push_back(added);
    MessageList copy = list;
    EXPECT_EQ(copy.unshared_positions(list), std::vector<std::size_t>{});
    copy.edit(MessageList::kBlock).text = "y";
    EXPECT_EQ(copy.unshared_positions(list), std::vector<std::size_t>{MessageList::kBlock});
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
