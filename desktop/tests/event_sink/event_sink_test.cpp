#include "event_sink/event_sink.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "json/value.h"
#include "persistence/store/store.h"
#include "support/result_assert.h"
#include "support/test_dir.h"
#include "types/message.h"
#include "types/thread.h"

namespace morvellan::event_sink {
namespace {

namespace events = morvellan_server::events;
namespace store = morvellan_server::persistence::store;
namespace types = morvellan_server::types;

types::Message message(const std::string& id, types::Role role, const std::string& text,
                       types::MessageStatus status = types::MessageStatus::Complete) {
    types::Message m;
    m.id = id;
    m.role = role;
    m.text = text;
    m.status = status;
    return m;
}

struct Fixture {
    std::shared_ptr<store::Store> db;
    bool active = false;
    std::vector<Notification> shown;
    std::vector<std::string> emitted;
    NotificationState state;
    Shell shell;

    Fixture() {
        auto opened = store::open_store(morvellan_test::test_dir() / "data");
        EXPECT_TRUE(opened.ok()) << opened.error();
        db = std::move(opened).value();
        shell.store = [this] { return std::shared_ptr<const store::Store>(db); };
        shell.main_window_is_active = [this] { return active; };
        shell.notification_icon = [](const std::optional<std::string>& logo) {
            return std::optional<std::string>("/icons/" + logo.value_or("flare") + ".png");
        };
        shell.show_notification = [this](const Notification& n) { shown.push_back(n); };
        shell.emit = [this](std::string_view name, std::string json) {
            emitted.push_back(std::string(name) + " " + json);
        };
    }

    void add_chat(types::Thread chat) {
        std::vector<types::Thread> chats;
        chats.push_back(std::move(chat));
        MV_ASSERT_OK(db->insert_threads(std::move(chats)));
    }

    void goal(const std::string& chat, std::optional<types::GoalStatus> status) {
        events::GoalUpdated event;
        if (status) event.goal = types::Goal{.objective = "ship it", .status = *status};
        notify_if_wanted(state, shell, {chat, event});
    }
    void turn(const std::string& chat, types::MessageStatus status = types::MessageStatus::Complete) {
        notify_if_wanted(state, shell, {chat, events::TurnCompleted{"m2", status, std::nullopt}});
    }
    std::vector<std::string> titles() {
        std::vector<std::string> out;
        for (const auto& n : shown) out.push_back(n.title + ": " + n.body);
        shown.clear();
        return out;
    }
};

types::Thread chat(const std::string& id) {
    types::Thread t;
    t.id = id;
    t.title = "Chat " + id;
    t.messages = {message("m1", types::Role::User, "do it"), message("m2", types::Role::Assistant, "done")};
    return t;
}

using Titles = std::vector<std::string>;

TEST(Notifications, GoalCompleteStandsForTheTurnThatCompletedIt) {
    Fixture f;
    f.add_chat(chat("c1"));
    f.goal("c1", types::GoalStatus::Active);
    EXPECT_EQ(f.titles(), Titles{});
    f.goal("c1", types::GoalStatus::Complete);
    ASSERT_EQ(f.shown.size(), 1u);
    EXPECT_EQ(f.shown[0].icon, "/icons/flare.png");
    EXPECT_EQ(f.titles(), Titles{"Goal complete: ship it"});
    f.turn("c1");
    EXPECT_EQ(f.titles(), Titles{});
    f.turn("c1");  // the next turn is a task again
    EXPECT_EQ(f.titles(), Titles{"Task complete: Chat c1"});
}

TEST(Notifications, GoalCases) {
    Fixture f;
    f.add_chat(chat("c1"));
    // A first goalUpdated that already says complete shows nothing; so does blocked → complete.
    f.goal("c1", types::GoalStatus::Complete);
    f.goal("c2", types::GoalStatus::Blocked);
    f.goal("c2", types::GoalStatus::Complete);
    EXPECT_EQ(f.titles(), Titles{});
    // Paused → complete notifies; a cleared goal forgets what was seen.
    f.goal("c3", types::GoalStatus::Paused);
    f.goal("c3", types::GoalStatus::Complete);
    EXPECT_EQ(f.titles(), Titles{"Goal complete: ship it"});
    f.goal("c4", types::GoalStatus::Active);
    f.goal("c4", std::nullopt);
    f.goal("c4", types::GoalStatus::Complete);
    EXPECT_EQ(f.titles(), Titles{});
}

TEST(Notifications, WindowState) {
    Fixture f;
    f.add_chat(chat("c1"));
    f.active = true;
    f.turn("c1");
    f.goal("c2", types::GoalStatus::Active);
    f.goal("c2", types::GoalStatus::Complete);
    EXPECT_EQ(f.titles(), Titles{});
    f.active = false;  // hidden, minimised or unfocused
    f.turn("c1");
    f.goal("c3", types::GoalStatus::Active);
    f.goal("c3", types::GoalStatus::Complete);
    EXPECT_EQ(f.titles(), (Titles{"Task complete: Chat c1", "Goal complete: ship it"}));
}

TEST(Notifications, TurnsThatShowNothing) {
    Fixture f;
    auto archived = chat("archived");
    archived.archivedAt = 5;
    auto sub = chat("sub");
    sub.parent = types::ThreadParent{"c1", "tool-1"};
    auto streaming = chat("streaming");
    streaming.messages.push_back(message("m3", types::Role::Assistant, "", types::MessageStatus::Streaming));
    auto compact = chat("compact");
    compact.messages.push_back(message("m3", types::Role::User, "  /compact\n"));
    compact.messages.push_back(message("m4", types::Role::Assistant, "ok"));
    auto active = chat("active");
    active.goal = types::Goal{.objective = "x", .status = types::GoalStatus::Active};
    auto paused = chat("paused");
    paused.goal = types::Goal{.objective = "x", .status = types::GoalStatus::Paused};
    for (auto* c : {&archived, &sub, &streaming, &compact, &active, &paused}) f.add_chat(*c);

    for (const char* id : {"archived", "sub", "streaming", "compact", "active", "missing"}) {
        f.turn(id);
        EXPECT_EQ(f.titles(), Titles{}) << id;
    }
    f.turn("paused");
    EXPECT_EQ(f.titles(), Titles{"Task complete: Chat paused"});
    f.add_chat(chat("c1"));
    f.turn("c1", types::MessageStatus::Error);
    f.turn("c1", types::MessageStatus::Cancelled);
    EXPECT_EQ(f.titles(), Titles{});
}

TEST(Notifications, SettingsSwitchEachKind) {
    Fixture f;
    f.add_chat(chat("c1"));
    MV_ASSERT_OK(f.db->update_settings([](store::Settings& s) {
        s.notifications.taskComplete = false;
        s.logo = "Sunrise";
    }));
    f.turn("c1");
    EXPECT_EQ(f.titles(), Titles{});
    f.goal("c1", types::GoalStatus::Active);
    f.goal("c1", types::GoalStatus::Complete);
    ASSERT_EQ(f.shown.size(), 1u);
    EXPECT_EQ(f.shown[0].icon, "/icons/Sunrise.png");  // the settings' logo reaches the icon maker
    EXPECT_EQ(f.titles(), Titles{"Goal complete: ship it"});

    MV_ASSERT_OK(f.db->update_settings([](store::Settings& s) { s.notifications.goalComplete = false; }));
    f.goal("c1", types::GoalStatus::Active);
    f.goal("c1", types::GoalStatus::Complete);
    EXPECT_EQ(f.titles(), Titles{});
    // The goal still stands for its turn though it showed nothing; the turn after is a task again.
    MV_ASSERT_OK(f.db->update_settings([](store::Settings& s) { s.notifications.taskComplete = true; }));
    f.turn("c1");
    EXPECT_EQ(f.titles(), Titles{});
}

TEST(Notifications, NothingBeforeTheServerIsManaged) {
    Fixture f;
    f.add_chat(chat("c1"));
    f.shell.store = [] { return std::shared_ptr<const store::Store>(); };
    f.turn("c1");
    EXPECT_EQ(f.titles(), Titles{});
}

TEST(EventSink, NotifiesThenEmitsEveryEvent) {
    Fixture f;
    f.add_chat(chat("c1"));
    std::vector<std::string> order;
    f.shell.show_notification = [&order](const Notification& n) { order.push_back("notify " + n.title); };
    f.shell.emit = [&order](std::string_view name, std::string json) {
        order.push_back(std::string(name) + " " + json);
    };
    const auto sink = make_event_sink(f.shell);
    sink({"c1", events::TextDelta{"m2", "hi"}});
    sink({"c1", events::TurnCompleted{"m2", types::MessageStatus::Complete, std::nullopt}});
    ASSERT_EQ(order.size(), 3u);
    EXPECT_TRUE(order[0].starts_with("agent-event {\"threadId\":\"c1\",\"event\":{\"type\":\"textDelta\"")) << order[0];
    EXPECT_EQ(order[1], "notify Task complete");
    EXPECT_TRUE(order[2].starts_with("agent-event {\"threadId\":\"c1\",\"event\":{\"type\":\"turnCompleted\""))
        << order[2];
}

}  // namespace
}  // namespace morvellan::event_sink
