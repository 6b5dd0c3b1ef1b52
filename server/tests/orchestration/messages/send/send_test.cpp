#include "orchestration/messages/send/send.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include "orchestration/messages/queue/queue.h"
#include "orchestration/messages/queued/queued.h"
#include "orchestration/turn/process/stdin_writer.h"
#include "orchestration/turn/runner/deliver.h"
#include "orchestration/turn/runner/session.h"
#include "orchestration/turn/turn_fixture.h"
#include "persistence/store/changes_messages.h"
#include "system/helpers.h"
#include "system/process/fd.h"
#include "types/goal.h"

namespace morvellan_server::orchestration::messages::send {
namespace {

using morvellan_test::TestAgent;
using types::AgentKind;
namespace runner = turn::runner;
namespace process = turn::process;
namespace out = morvellan_server::events;

constexpr const char* kEcho = "while IFS= read -r l; do echo \"got $l\"; done";

class SendTest : public morvellan_test::TurnTest {
protected:
    void SetUp() override {
        TurnTest::SetUp();
        // Antigravity runs the same stand-in agent, so its turns can run here too.
        provider::turn::install(AgentKind::Antigravity, morvellan_test::test_layer());
    }
    void TearDown() override {
        provider::turn::install(AgentKind::Antigravity, {});
        provider::turn::install(AgentKind::Codex, {});
        TurnTest::TearDown();
    }

    types::Thread add_kind_chat(const std::string& id, AgentKind kind) {
        types::Thread chat;
        chat.id = id;
        chat.title = "Chat " + id;
        chat.createdAt = 1000;
        chat.agent = kind;
        MV_EXPECT_OK(server().store->insert_threads({chat}));
        return chat;
    }
    // A file of `size` bytes.
    static std::filesystem::path image_of(const std::string& name, std::size_t size) {
        const auto path = morvellan_test::test_dir() / name;
        std::ofstream(path, std::ios::binary) << std::string(size, 'x');
        return path;
    }
    // The user messages' texts: the replies of the turns are left out.
    std::vector<std::string> stored_texts(const std::string& chat_id) {
        std::vector<std::string> texts;
        for (const auto& m : stored(chat_id).messages)
            if (m.role == types::Role::User) texts.push_back(m.text);
        return texts;
    }
    // Takes a registered test agent's record out again, so the turn checks at the end pass.
    void forget(const std::string& chat_id) {
        const runner::MapLock map = server().turns.lock_map();
        (void)server().turns.remove(map, chat_id);
    }
};

TEST_F(SendTest, ImageLimitIsCheckedBeforeAnythingIsStored) {
    add_chat("c");
    const auto exact = image_of("exact.png", 5'242'880);
    const auto over = image_of("over.png", 5'242'881);
    auto refused = send_message(server().message_services(), "c", "look",
                                {{types::AttachmentKind::Image, over.string(), "over.png"}}, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "over.png is larger than 5 MB");
    EXPECT_EQ(stored_texts("c"), std::vector<std::string>{"hello"});

    struct Case {
        types::Attachment attachment;
        std::string error;
    };
    const std::vector<Case> failures{
        {{types::AttachmentKind::Image, (morvellan_test::test_dir() / "notes.txt").string(), "notes.txt"},
         "Not an image"},
        {{types::AttachmentKind::Image, (morvellan_test::test_dir() / "gone.png").string(), "gone.png"},
         "gone.png: No such file or directory (os error 2)"},
    };
    for (const auto& c : failures) {
        auto r = send_message(server().message_services(), "c", "look", {c.attachment}, false);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_EQ(stored_texts("c"), std::vector<std::string>{"hello"});

    // Exactly the limit passes, and a file attachment is never read.
    auto sent = send_message(server().message_services(), "c", "look",
                             {{types::AttachmentKind::Image, exact.string(), "exact.png"},
                              {types::AttachmentKind::File, "/nonexistent/file", "file"}},
                             false);
    MV_ASSERT_OK(sent);
    ASSERT_TRUE(settled());
    EXPECT_EQ(stored_texts("c"), (std::vector<std::string>{"hello", "look"}));
    ASSERT_EQ(launches().size(), 1u);
    ASSERT_EQ(launches()[0].images.size(), 1u);
    EXPECT_EQ(launches()[0].images[0].mediaType, "image/png");
    EXPECT_EQ(launches()[0].images[0].data.size(), 5'242'880u / 3 * 4 + 4);
}

TEST_F(SendTest, GoalCommandsByKind) {
    struct Case {
        AgentKind kind;
        std::string text;
        std::optional<std::string> error;  // none: the checks pass and the message is stored
    };
    const std::string claude_pause =
        "Claude has no /goal pause. Send a message to carry on with the goal, or /goal clear to drop it.";
    const std::vector<Case> cases{
        {AgentKind::Codex, "/goal", std::nullopt},
        {AgentKind::Codex, "/goal pause", std::nullopt},
        {AgentKind::Codex, "  /goal   RESUME ", std::nullopt},
        {AgentKind::Claude, "/goal pause", claude_pause},
        {AgentKind::Claude, "/goal Resume",
         "Claude has no /goal resume. Send a message to carry on with the goal, or /goal clear to drop it."},
        {AgentKind::Claude, "/goal ship it", std::nullopt},
        {AgentKind::Claude, "/goalie practice", std::nullopt},  // no goal command at all
        {AgentKind::Antigravity, "/goal ship it", std::string(kGoalNeedsAntigravity)},
        {AgentKind::OpenCode, "/goal", std::string(kOpenCodeNoGoal)},
        {AgentKind::OpenCode, "/goal ship it", std::string(kOpenCodeNoGoal)},
        {AgentKind::Api, "/goal clear", std::string(kApiNoGoal)},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string id = "g" + std::to_string(n++);
        add_kind_chat(id, c.kind);
        auto r = send_message(server().message_services(), id, c.text, {}, false);
        ASSERT_TRUE(settled());
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *c.error);
            EXPECT_TRUE(stored(id).messages.empty());
        } else {
            // Past the checks the message is stored, whether or not the kind's program can start here.
            EXPECT_EQ(stored_texts(id), std::vector<std::string>{c.text});
        }
    }

    // Antigravity with its CLI installed sets goals only.
    morvellan_test::write_script(std::filesystem::path(std::getenv("HOME")) / ".local/bin/agy", "exit 0\n");
    add_kind_chat("ag", AgentKind::Antigravity);
    auto shown = send_message(server().message_services(), "ag", "/goal", {}, false);
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error(), kAntigravityGoalSetOnly);
    add_scripts({{"exit 0"}});
    MV_EXPECT_OK(send_message(server().message_services(), "ag", "/goal ship it", {}, false));
    ASSERT_TRUE(settled());
}

TEST_F(SendTest, ResumeAndSetForgetTheDismissedGoal) {
    const std::string key = std::string(persistence::store::kDismissedGoalPrefix) + "g";
    struct Case {
        std::string text;
        std::string left;
    };
    for (const auto& c : std::vector<Case>{
             {"/goal RESUME", ""}, {"/goal resume the work", ""}, {"/goal pause", "1:old"}, {"/goal", "1:old"}}) {
        SCOPED_TRACE(c.text);
        MV_ASSERT_OK(server().store->delete_thread("g"));
        add_kind_chat("g", AgentKind::Codex);
        MV_ASSERT_OK(server().store->set_app_state(key, "1:old"));
        (void)send_message(server().message_services(), "g", c.text, {}, false);
        ASSERT_TRUE(settled());
        EXPECT_EQ(server().store->get_app_state(key).value_or("?"), c.left);
    }
}

TEST_F(SendTest, AGoalCommandWaitsForTheRunningTurn) {
    add_chat("c");
    add_scripts({{"wait " + flag("go").string(), "exit 0"}});
    MV_ASSERT_OK(start("c"));
    auto r = send_message(server().message_services(), "c", "/goal ship", {}, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kGoalWhileRunning);
    release("go");
    ASSERT_TRUE(settled());
    EXPECT_EQ(stored_texts("c"), std::vector<std::string>{"hello"});
}

TEST_F(SendTest, AntigravityCompactsFirstWhenTheContextFillsTheWindow) {
    struct Case {
        const char* name;
        AgentKind kind;
        std::optional<std::uint64_t> window;  // the chat's own; none: the settings' antigravity window
        std::uint64_t settings_window;
        bool newer_compact;
        bool compacts;
    };
    const std::vector<Case> cases{
        {"full", AgentKind::Antigravity, 100000, 0, false, true},
        {"full by the settings' window", AgentKind::Antigravity, std::nullopt, 100000, false, true},
        {"a newer /compact", AgentKind::Antigravity, 100000, 0, true, false},
        {"window 0", AgentKind::Antigravity, 0, 100000, false, false},
        {"claude never", AgentKind::Claude, 100000, 0, false, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "k" + std::to_string(n++);
        MV_ASSERT_OK(server().store->update_settings(
            [&](settings::Settings& s) { s.tokens.antigravityCompactWindow = c.settings_window; }));
        types::Thread chat = add_kind_chat(id, c.kind);
        chat.compactWindow = c.window;
        types::Message reply = runner::new_reply();
        reply.status = types::MessageStatus::Complete;
        reply.usage = types::TokenUsage{.context = 120000};
        types::Message older = reply;
        older.id = "older";
        older.usage = types::TokenUsage{.context = 1};
        chat.messages = {older, reply};
        if (c.newer_compact) {
            types::Message compact;
            compact.id = "compact";
            compact.role = types::Role::User;
            compact.text = " /compact ";
            chat.messages.push_back(compact);
        }
        MV_ASSERT_OK(server().store->delete_thread(id));
        MV_ASSERT_OK(server().store->insert_threads({chat}));
        // The compaction's turn runs until released; the message waits behind it.
        add_scripts({{"wait " + flag(id).string(), "exit 0"}});
        auto sent = send_message(server().message_services(), id, "next", {}, false);
        MV_ASSERT_OK(sent);
        std::vector<std::string> texts = stored_texts(id);
        if (c.compacts) {
            ASSERT_GE(texts.size(), 2u);
            EXPECT_EQ(texts[texts.size() - 2], "/compact");
            EXPECT_TRUE(sent->queued);
        } else {
            EXPECT_FALSE(texts.size() >= 2 && texts[texts.size() - 2] == "/compact");
            EXPECT_FALSE(sent->queued);
        }
        release(id);
        ASSERT_TRUE(settled());
    }

    // While a reply runs nothing extra is sent: the message waits behind it.
    types::Thread busy = add_kind_chat("busy", AgentKind::Antigravity);
    busy.compactWindow = 100000;
    types::Message reply = runner::new_reply();
    reply.status = types::MessageStatus::Complete;
    reply.usage = types::TokenUsage{.context = 120000};
    busy.messages = {reply};
    MV_ASSERT_OK(server().store->delete_thread("busy"));
    MV_ASSERT_OK(server().store->insert_threads({busy}));
    add_scripts({{"wait " + flag("busy").string(), "exit 0"}});
    MV_ASSERT_OK(start("busy"));
    auto sent = send_message(server().message_services(), "busy", "next", {}, false);
    MV_ASSERT_OK(sent);
    EXPECT_EQ(stored_texts("busy"), (std::vector<std::string>{"next"}));
    EXPECT_TRUE(sent->queued);  // Antigravity takes no steering line
    release("busy");
    ASSERT_TRUE(settled());
}

TEST_F(SendTest, TheFirstMessageTitlesTheChatWithoutItsLeadingMentions) {
    MV_ASSERT_OK(server().store->update_settings([](settings::Settings& s) { s.tokens.generateTitles = false; }));
    add_kind_chat("c", AgentKind::Claude);
    add_scripts({{"exit 0"}});
    MV_ASSERT_OK(send_message(server().message_services(), "c", "@notes.txt fix the parser",
                              {{types::AttachmentKind::File, "/p/notes.txt", "notes.txt"}}, false));
    ASSERT_TRUE(wait_event("c", "titleUpdated"));
    EXPECT_EQ(events_of<out::TitleUpdated>("c")[0].title, "fix the parser");
    ASSERT_TRUE(settled());
}

TEST_F(SendTest, QueueOnHoldsOneMessageAndTheSecondIsTakenOutOfTheChat) {
    add_chat("c");
    add_scripts({{"wait " + flag("go").string(), "exit 0"}});
    MV_ASSERT_OK(start("c"));
    auto first = send_message(server().message_services(), "c", "one", {}, true);
    MV_ASSERT_OK(first);
    EXPECT_TRUE(first->queued);
    auto second = send_message(server().message_services(), "c", "two", {}, true);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), queue::kOneQueued);
    EXPECT_EQ(stored_texts("c"), (std::vector<std::string>{"hello", "one"}));
    EXPECT_TRUE(stored("c").messages.back().queued);
    // Queue off while the reply runs: this kind has no steering line, so it waits as well.
    auto third = send_message(server().message_services(), "c", "three", {}, false);
    MV_ASSERT_OK(third);
    EXPECT_TRUE(third->queued);
    release("go");
    ASSERT_TRUE(settled());
    // The end of the turn kept both as queued messages and started the sender.
    EXPECT_EQ(queued_senders(), std::vector<std::string>{"c"});
}

TEST_F(SendTest, TheServerHandsTheTurnCodeTheseOperations) {
    add_chat("c");
    add_scripts({{"wait " + flag("go").string(), "exit 0"}});
    MV_ASSERT_OK(server().upward->send_as_person("c", "Stop the current goal."));
    EXPECT_EQ(stored_texts("c"), (std::vector<std::string>{"hello", "Stop the current goal."}));
    // The turn it started holds one message behind it, and no second.
    MV_ASSERT_OK(runner::enqueue(server().turns, "c", {"e1", "one", {}, {}}));
    auto second = runner::enqueue(server().turns, "c", {"e2", "two", {}, {}});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), queue::kOneQueued);
    release("go");
    ASSERT_TRUE(settled());
}

TEST_F(SendTest, TwoSendersQueueAtOnceAndTheChatKeepsOne) {
    add_chat("c");
    add_scripts({{"wait " + flag("go").string(), "exit 0"}});
    MV_ASSERT_OK(start("c"));
    Result<types::Message> a = fail("not run"), b = fail("not run");
    std::thread first([&] { a = send_message(server().message_services(), "c", "from a", {}, true); });
    std::thread second([&] { b = send_message(server().message_services(), "c", "from b", {}, true); });
    first.join();
    second.join();
    ASSERT_NE(a.ok(), b.ok());
    const Result<types::Message>& won = a ? a : b;
    const Result<types::Message>& lost = a ? b : a;
    EXPECT_TRUE(won->queued);
    EXPECT_EQ(lost.error(), queue::kOneQueued);
    EXPECT_EQ(stored_texts("c"), (std::vector<std::string>{"hello", won->text}));
    release("go");
    ASSERT_TRUE(settled());
}

// A sender that queues, one that does not and the agent's idle finish meet on one chat, round
// after round. Each message is stored once and lands once: written into the agent, or held behind
// its reply. A queued message is never steered: its sender decides with the agent's state of the
// moment it holds it.
TEST_F(SendTest, TwoSendersAndATurnEndLandEachMessageOnce) {
    auto entry = morvellan_test::test_layer();
    entry.send_input = [](const provider::turn::SteerRequest& r) -> std::optional<std::string> { return r.text; };
    provider::turn::install(AgentKind::Claude, entry);
    for (int round = 0; round < 1000; ++round) {
        const std::string chat = "c" + std::to_string(round);
        SCOPED_TRACE(chat);
        add_chat(chat);
        auto pipe = system::process::make_pipe();
        MV_ASSERT_OK(pipe);
        auto session = morvellan_test::bare_session(server().turns, chat);
        session->open_input(process::open_stdin_slot(std::move(pipe->write), chat, 1, AgentKind::Claude));
        server().turns.add(session);

        std::atomic<int> ready{0};
        auto together = [&ready] {
            ready.fetch_add(1);
            while (ready.load() < 3) std::this_thread::yield();
        };
        Result<types::Message> queued = fail("not run"), steered = fail("not run");
        std::deque<runner::InputMessage> held;
        std::thread a([&] {
            together();
            queued = send_message(server().message_services(), chat, "queued " + chat, {}, true);
        });
        std::thread b([&] {
            together();
            steered = send_message(server().message_services(), chat, "steered " + chat, {}, false);
        });
        std::thread end([&] {
            together();
            held = session->settle_idle(false);
        });
        a.join();
        b.join();
        end.join();
        MV_ASSERT_OK(queued);
        MV_ASSERT_OK(steered);
        EXPECT_FALSE(queued->steer) << "a message sent to wait went into the running reply";

        // What the agent was given, and what waits behind its reply.
        const runner::Released left = session->release(false);
        held.insert(held.end(), left.held.begin(), left.held.end());
        session->close_input();
        std::string written;
        char buffer[4096];
        while (true) {
            auto n = system::process::read_some(pipe->read, buffer, sizeof buffer);
            MV_ASSERT_OK(n);
            if (*n == 0) break;
            written.append(buffer, *n);
        }
        const auto chat_now = stored(chat);
        for (const auto* sent : {&*queued, &*steered}) {
            SCOPED_TRACE(sent->text);
            const auto times_in = [](const std::string& all, const std::string& line) {
                int n = 0;
                for (std::size_t at = all.find(line + "\n"); at != std::string::npos;
                     at = all.find(line + "\n", at + 1))
                    if (at == 0 || all[at - 1] == '\n') ++n;
                return n;
            };
            const int lines = times_in(written, sent->text);
            const auto waiting = std::count_if(held.begin(), held.end(),
                                               [&](const runner::InputMessage& m) { return m.id == sent->id; });
            EXPECT_EQ(lines + waiting, 1) << written;
            EXPECT_EQ(std::count_if(chat_now.messages.begin(), chat_now.messages.end(),
                                    [&](const types::Message& m) { return m.id == sent->id; }),
                      1);
        }
    }
}

TEST_F(SendTest, SteeringIntoTheRunningReplyMarksTheMessage) {
    auto entry = morvellan_test::test_layer();
    entry.send_input = [](const provider::turn::SteerRequest& r) -> std::optional<std::string> {
        return json::Value{{"t", "text"}, {"text", r.text}}.dump();
    };
    provider::turn::install(AgentKind::Claude, entry);
    add_chat("c");
    add_scripts({{"wait " + flag("go").string(), "exit 0"}});
    MV_ASSERT_OK(start("c"));
    auto sent = send_message(server().message_services(), "c", "steer me", {}, false);
    MV_ASSERT_OK(sent);
    EXPECT_TRUE(sent->steer);
    EXPECT_FALSE(sent->queued);
    EXPECT_TRUE(stored("c").messages.back().steer);
    release("go");
    ASSERT_TRUE(settled());
}

TEST_F(SendTest, NoLiveAgentAnnouncesTheMessageAndStartsATurn) {
    add_chat("c");
    add_scripts({{"echo-input", "exit 0"}});
    auto sent = send_message(server().message_services(), "c", "  start me  ", {},
                             true);  // queue on with no reply: sent as usual
    MV_ASSERT_OK(sent);
    EXPECT_EQ(sent->text, "  start me  ");
    EXPECT_FALSE(sent->queued);
    ASSERT_TRUE(settled());
    auto started = events_of<out::MessageStarted>("c");
    ASSERT_FALSE(started.empty());
    EXPECT_EQ(started.front().message.id, sent->id);
    EXPECT_EQ(launches().back().text, "  start me  ");

    // A chat the store does not know: nothing stored, the message announced, the start's error.
    auto unknown = send_message(server().message_services(), "nope", "hi", {}, false);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), runner::kChatNotFound);
    EXPECT_EQ(events_of<out::MessageStarted>("nope").size(), 1u);
    EXPECT_FALSE(server().store->find_thread("nope"));
}

// The store takes no text that is not UTF-8: the send fails at the store step, before any
// delivery, and neither memory nor the database keeps the message.
TEST_F(SendTest, TextThatIsNotUtf8IsRefusedByTheStore) {
    add_chat("c");
    auto sent = send_message(server().message_services(), "c", "bytes \xff\xfe and \xc3 cut", {}, false);
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().starts_with("Database error: ")) << sent.error();
    EXPECT_EQ(stored_texts("c"), std::vector<std::string>{"hello"});
    EXPECT_TRUE(launches().empty());
    EXPECT_TRUE(events_of<out::MessageStarted>("c").empty());
}

TEST_F(SendTest, AMessageDismissesAnEndedGoalButAGoalCommandDoesNot) {
    for (auto status : {types::GoalStatus::Complete, types::GoalStatus::Blocked, types::GoalStatus::Active}) {
        SCOPED_TRACE(static_cast<int>(status));
        MV_ASSERT_OK(server().store->delete_thread("c"));
        MV_ASSERT_OK(server().store->set_app_state("dismissed-goal:c", ""));
        types::Thread chat = add_kind_chat("c", AgentKind::Claude);
        types::Goal goal;
        goal.objective = "ship";
        goal.startedAt = 77;
        goal.status = status;
        MV_ASSERT_OK(server().store->update_thread("c", [&](types::Thread& t) { t.goal = goal; }));
        MV_ASSERT_OK(send_message(server().message_services(), "c", "/goal show me", {}, false));
        ASSERT_TRUE(settled());
        EXPECT_TRUE(stored("c").goal.has_value());
        auto cleared = [&] {
            std::size_t n = 0;
            for (const auto& e : events_of<out::GoalUpdated>("c")) n += e.goal ? 0 : 1;
            return n;
        };
        const std::size_t before = cleared();
        MV_ASSERT_OK(send_message(server().message_services(), "c", "carry on", {}, false));
        ASSERT_TRUE(settled());
        const bool ended = status != types::GoalStatus::Active;
        EXPECT_EQ(stored("c").goal.has_value(), !ended);
        EXPECT_EQ(server().store->get_app_state("dismissed-goal:c").value_or(""), ended ? "77:ship" : "");
        EXPECT_EQ(cleared() - before, ended ? 1u : 0u);
    }
}

// The queue commands against the stored chat alone, as after a restart.
TEST_F(SendTest, QueueCommandsWithoutALiveAgent) {
    types::Thread chat = add_chat("c");
    for (const char* id : {"q1", "q2", "q3"}) {
        types::Message m;
        m.id = id;
        m.role = types::Role::User;
        m.text = std::string("text ") + id;
        m.queued = true;
        m.attachments = {{types::AttachmentKind::File, std::string("/p/") + id, id}};
        MV_ASSERT_OK(server().store->update_thread("c", [&](types::Thread& t) { t.messages.push_back(m); }));
    }
    EXPECT_EQ(queue::remove_queued(server().turn_services(), "nope", "q1").error(), queue::kChatNotFound);
    MV_EXPECT_OK(queue::remove_queued(server().turn_services(), "c", "absent"));
    EXPECT_TRUE(events("c").empty());
    EXPECT_EQ(queue::remove_queued(server().turn_services(), "c", "c-u1").error(), queue::kAlreadySent);
    EXPECT_EQ(queue::edit_queued(server().turn_services(), "c", "c-u1", "x", {}).error(), queue::kNoLongerQueued);
    EXPECT_EQ(queue::steer_queued(server().turn_services(), "c", "missing").error(), queue::kMessageNotFound);
    EXPECT_EQ(queue::steer_queued(server().turn_services(), "c", "q1").error(), queue::kCouldNotSteer);

    MV_ASSERT_OK(queue::edit_queued(server().turn_services(), "c", "q2", "edited q2", {}));
    EXPECT_EQ(stored("c").messages[2].text, "edited q2");
    ASSERT_EQ(events_of<out::MessageEdited>("c").size(), 1u);
    EXPECT_EQ(events_of<out::MessageEdited>("c")[0].message.text, "edited q2");

    // Resume joins the three into one start with the first's id and all attachments.
    add_scripts({{"exit 0"}});
    MV_ASSERT_OK(queue::resume_queued(server().turn_services(), "c"));
    ASSERT_TRUE(settled());
    EXPECT_EQ(launches().back().text, "text q1\n\nedited q2\n\ntext q3");
    auto queued_events = events_of<out::MessageQueued>("c");
    ASSERT_GE(queued_events.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(queued_events[i], (out::MessageQueued{"q" + std::to_string(i + 1), false}));
    for (const auto& m : stored("c").messages) EXPECT_FALSE(m.queued);
    EXPECT_EQ(queue::resume_queued(server().turn_services(), "c").error(), queue::kNothingQueued);

    // The sender thread's body does nothing for a chat without queued messages.
    const auto before = events("c").size();
    queued::send_queued_messages(server().turn_services(), "c");
    EXPECT_EQ(events("c").size(), before);

    // A start that fails puts the flags back and says so.
    MV_ASSERT_OK(
        server().store->update_thread("c", persistence::store::changes::requeue_messages({stored("c").messages[1]})));
    std::filesystem::remove_all(project_dir());
    auto failed = queue::resume_queued(server().turn_services(), "c");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(stored("c").messages[1].queued);
    EXPECT_EQ(events_of<out::MessageQueued>("c").back(), (out::MessageQueued{"q1", true}));

    // Removing the stored queued message with no live agent takes it out.
    MV_ASSERT_OK(queue::remove_queued(server().turn_services(), "c", "q1"));
    EXPECT_EQ(stored_texts("c").size(), 3u);
}

TEST_F(SendTest, QueueCommandsAgainstARunningTurn) {
    add_chat("c");
    add_scripts({{"wait " + flag("go").string(), "exit 0"}});
    MV_ASSERT_OK(start("c"));
    EXPECT_EQ(queue::resume_queued(server().turn_services(), "c").error(), queue::kAlreadyRunning);
    auto sent = send_message(server().message_services(), "c", "later", {}, true);
    MV_ASSERT_OK(sent);
    ASSERT_TRUE(sent->queued);
    MV_ASSERT_OK(queue::edit_queued(server().turn_services(), "c", sent->id, "later, edited", {}));
    ASSERT_TRUE(with_entry("c", [&](runner::AgentSession& agent) {
        const auto queued = agent.queued().copy();
        ASSERT_EQ(queued.size(), 1u);
        EXPECT_EQ(queued[0].text, "later, edited");
        // The turn takes the message on: handed over, no longer queued.
        agent.queued().clear();
    }));
    EXPECT_EQ(queue::edit_queued(server().turn_services(), "c", sent->id, "again", {}).error(),
              queue::kAlreadyPromoted);
    EXPECT_EQ(queue::remove_queued(server().turn_services(), "c", sent->id).error(), queue::kAlreadySent);
    // This kind takes no steering line: the message stays.
    EXPECT_EQ(queue::steer_queued(server().turn_services(), "c", sent->id).error(), queue::kCouldNotSteer);
    release("go");
    ASSERT_TRUE(settled());
}

class StopChatTest : public SendTest {
protected:
    void SetUp() override {
        SendTest::SetUp();
        auto claude = morvellan_test::test_layer();
        claude.interrupt = [](const provider::turn::LiveTurn&) { return std::string("interrupt"); };
        provider::turn::install(AgentKind::Claude, claude);
        provider::turn::KindEntry codex;
        codex.interrupt = [](const provider::turn::LiveTurn& live) {
            return "interrupt " + live.session_id.value_or("");
        };
        codex.pause_goal = [](const provider::turn::LiveTurn& live) { return "pause " + live.session_id.value_or(""); };
        provider::turn::install(AgentKind::Codex, codex);
    }
    std::shared_ptr<runner::AgentSession> add_agent(const std::string& chat_id, TestAgent& agent, AgentKind kind) {
        auto session = agent.session(server().turns, chat_id, kind);
        server().turns.add(session);
        return session;
    }
};

TEST_F(StopChatTest, ACancelConfirmedInTimeKeepsTheAgent) {
    add_kind_chat("c", AgentKind::Claude);
    // The session's handshake, for the stand-in reader to answer; set before any line can come.
    auto answering = std::make_shared<std::atomic<runner::Interrupts*>>(nullptr);
    TestAgent agent(kEcho, [answering](const std::string& line) {
        if (line != "got interrupt") return;
        runner::Interrupts* interrupts = answering->load();
        interrupts->answered.store(interrupts->requested.load());
    });
    const auto session = add_agent("c", agent, AgentKind::Claude);
    answering->store(session->interrupts.get());
    cancel_turn(server().message_services(), "c");
    ASSERT_TRUE(agent.wait_line("got interrupt"));
    // The watcher has ended; only the input writer is left, and the agent still takes lines.
    ASSERT_TRUE(morvellan_test::eventually([] { return process::detached_running() == 1; }));
    EXPECT_TRUE(agent.alive());
    EXPECT_TRUE(session->send_line("after"));
    ASSERT_TRUE(agent.wait_line("got after"));
    runner::stop_turn(server().turns, "c");
    ASSERT_TRUE(agent.wait_exited());
    forget("c");
}

TEST_F(StopChatTest, ACancelNotConfirmedEndsTheAgent) {
    add_kind_chat("c", AgentKind::Claude);
    TestAgent agent(kEcho);
    add_agent("c", agent, AgentKind::Claude);
    cancel_turn(server().message_services(), "c");
    ASSERT_TRUE(agent.wait_exited());
    EXPECT_EQ(agent.lines(), std::vector<std::string>{"got interrupt"});
    forget("c");
}

TEST_F(StopChatTest, CodexWithAnActiveGoalPausesItFirst) {
    struct Case {
        std::optional<types::GoalStatus> goal;
        bool soft;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases{
        {types::GoalStatus::Active, true, {"got pause s1", "got interrupt s1"}},
        {types::GoalStatus::Paused, true, {"got interrupt s1"}},
        {types::GoalStatus::Blocked, true, {"got interrupt s1"}},
        {types::GoalStatus::Complete, true, {"got interrupt s1"}},
        {std::nullopt, true, {"got interrupt s1"}},
        {types::GoalStatus::Active, false, {"got pause s1"}},
        {std::nullopt, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "soft " << c.soft << " goal " << (c.goal ? static_cast<int>(*c.goal) : -1));
        MV_ASSERT_OK(server().store->delete_thread("x"));
        add_kind_chat("x", AgentKind::Codex);
        MV_ASSERT_OK(server().store->update_thread("x", [&](types::Thread& t) {
            t.sessionId = "s1";
            if (c.goal) {
                types::Goal goal;
                goal.status = *c.goal;
                t.goal = goal;
            }
        }));
        TestAgent agent(kEcho);
        add_agent("x", agent, AgentKind::Codex);
        ASSERT_TRUE(with_entry("x", [](runner::AgentSession& a) { a.set_agent_turn("t1"); }));
        stop_chat_turn(server().message_services(), "x", c.soft);
        ASSERT_TRUE(agent.wait_exited());
        EXPECT_EQ(agent.lines(), c.lines);
        forget("x");
    }
    // A chat the store does not know: the stop still goes through, with no session and no line.
    TestAgent agent(kEcho);
    add_agent("ghost", agent, AgentKind::Claude);
    cancel_turn(server().message_services(), "ghost");
    ASSERT_TRUE(agent.wait_exited());
    EXPECT_EQ(agent.lines(), std::vector<std::string>{"got interrupt"});
    forget("ghost");
}

TEST_F(StopChatTest, ShutdownEndsTwoTurnsBeforeItReturns) {
    TestAgent polite(kEcho);
    TestAgent stubborn("trap '' TERM; echo ready; while :; do sleep 0.05; done");
    ASSERT_TRUE(stubborn.wait_line("ready"));
    add_agent("a", polite, AgentKind::Claude);
    add_agent("b", stubborn, AgentKind::Codex);
    shutdown_turns(server().message_services());
    ASSERT_TRUE(polite.wait_exited());
    ASSERT_TRUE(stubborn.wait_exited());
    forget("a");
    forget("b");
}

}  // namespace
}  // namespace morvellan_server::orchestration::messages::send
