// The chat summaries the store keeps up to date, against a walk over every message: after each
// step of a long random sequence of every kind of change that touches messages, and while a reply
// streams into a chat that another thread lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "orchestration/output/stream.h"
#include "persistence/store/changes_messages.h"
#include "persistence/store/changes_turn.h"
#include "persistence/store/recovery_change.h"
#include "persistence/store/store.h"
#include "persistence/store/store_fixture.h"
#include "persistence/store/summary.h"
#include "support/result_assert.h"

namespace morvellan_server::persistence::store {
namespace {

namespace out = events;
namespace stream = orchestration::output::stream;
namespace t = types;
using morvellan_test::chat;
using morvellan_test::chat_message;

class Summaries : public morvellan_test::StoreTest {
protected:
    void SetUp() override { open(); }

    // Every summary equals the walk over its chat, and taking them left the chats whole.
    void expect_walk_agrees(const std::string& step) {
        const std::vector<t::Thread> chats = store().snapshot_threads();
        const std::vector<t::Thread> summaries = store().thread_summaries();
        ASSERT_EQ(summaries.size(), chats.size()) << step;
        for (std::size_t i = 0; i < chats.size(); ++i) {
            ASSERT_EQ(summaries[i], summarize(chats[i])) << step << ", chat " << chats[i].id;
        }
        ASSERT_EQ(store().snapshot_threads(), chats) << step;
    }
};

// Draws the changes: messages that are live in each way the summary knows, ids that repeat or
// name nothing, and chats long enough to span several blocks of their list.
class Draw {
public:
    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    bool chance(int percent) { return below(100) < percent; }

    std::string new_id(const char* prefix) { return prefix + std::to_string(next_++); }

    t::Message message(std::string id) {
        t::Message m = chat_message(std::move(id), "text");
        const t::MessageStatus statuses[] = {t::MessageStatus::Complete, t::MessageStatus::Complete,
                                             t::MessageStatus::Streaming, t::MessageStatus::Error,
                                             t::MessageStatus::Cancelled};
        m.status = statuses[below(5)];
        m.queued = chance(15);
        if (chance(20)) m.approvals.push_back(approval());
        if (chance(20)) m.background.push_back(task());
        return m;
    }
    t::Approval approval() {
        t::Approval a;
        a.id = new_id("ap");
        a.status = static_cast<t::ApprovalStatus>(below(3));
        return a;
    }
    t::BackgroundTask task() {
        t::BackgroundTask task;
        task.toolId = "tool" + std::to_string(below(3));
        task.kind = "shell";
        task.status = static_cast<t::BackgroundTaskStatus>(below(5));
        return task;
    }
    t::Thread new_chat() {
        t::Thread c = chat(new_id("c"), 1000 + static_cast<std::uint64_t>(below(5000)));
        const int count = chance(25) ? 250 + below(400) : below(12);
        for (int i = 0; i < count; ++i) c.messages.push_back(message(new_id("m")));
        return c;
    }
    // An id of one of the chat's messages, now and then one it does not have.
    std::string message_id(const t::Thread& c) {
        if (c.messages.empty() || chance(5)) return "missing";
        // Mostly near the end, where a running reply is.
        const int n = static_cast<int>(c.messages.size());
        const int at = chance(60) ? n - 1 - below(std::min(n, 3)) : below(n);
        return c.messages[static_cast<std::size_t>(at)].id;
    }
    std::string approval_id(const t::Thread& c) {
        for (int tries = 0; tries < 8 && !c.messages.empty(); ++tries) {
            const t::Message& m = c.messages[static_cast<std::size_t>(below(static_cast<int>(c.messages.size())))];
            if (!m.approvals.empty()) return m.approvals.front().id;
        }
        return "missing";
    }

private:
    std::mt19937 rng_{20261227};
    int next_ = 0;
};

// A change of the chat's list of the kinds no named change makes: edits in the middle, inserts,
// erased ranges, a list replaced whole, two messages swapped.
changes::Change shuffle_messages(Draw& draw) {
    const int kind = draw.below(6);
    t::Message fresh = draw.message(draw.new_id("m"));
    const int seed = draw.below(1 << 20);
    return [kind, fresh, seed](t::Thread& c) {
        t::MessageList& list = c.messages;
        const std::size_t n = list.size();
        const std::size_t at = n == 0 ? 0 : static_cast<std::size_t>(seed) % n;
        switch (kind) {
            case 0:
                if (n > 0) list.edit(at) = fresh;
                break;
            case 1: list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), fresh); break;
            case 2:
                if (n > 0) {
                    const std::size_t end = std::min(n, at + 1 + static_cast<std::size_t>(seed) % 300);
                    list.erase(list.begin() + static_cast<std::ptrdiff_t>(at),
                               list.begin() + static_cast<std::ptrdiff_t>(end));
                }
                break;
            case 3: list = t::MessageList{fresh, fresh}; break;
            case 4:
                if (n > 1) {
                    const t::Message first = list[0];
                    list.edit(0) = list[at];
                    list.edit(at) = first;
                }
                break;
            default:
                if (n > 0) list.edit(at).queued = !list[at].queued;
                break;
        }
    };
}

// One of the agent events a running turn saves, about the chat's messages.
out::ServerEvent stream_event(Draw& draw, const t::Thread& c) {
    const std::string id = draw.message_id(c);
    switch (draw.below(12)) {
        case 0: return out::MessageStarted{draw.message(draw.chance(80) ? draw.new_id("m") : id)};
        case 1: {
            t::Message edited = draw.message(id);
            return out::MessageEdited{edited};
        }
        case 2: return out::MessageRemoved{id};
        case 3: return out::MessageQueued{id, draw.chance(50)};
        case 4: return out::MessageSteered{id};
        case 5: return out::ApprovalRequested{id, draw.approval()};
        case 6: return out::ApprovalResolved{id, draw.approval_id(c), draw.chance(50)};
        case 7: return out::BackgroundTaskStarted{id, draw.task()};
        case 8: return out::BackgroundTaskUpdated{id, draw.task()};
        case 9: return out::BackgroundTaskEnded{id, draw.task()};
        case 10: return out::TurnCompleted{id, draw.chance(50) ? t::MessageStatus::Complete : t::MessageStatus::Error};
        default: return out::TextDelta{id, "more"};
    }
}

TEST_F(Summaries, AgreeWithAWalkAfterEveryKindOfChange) {
    Draw draw;
    for (int i = 0; i < 4; ++i) MV_ASSERT_OK(store().insert_threads({draw.new_chat()}));
    std::vector<t::Thread> held;  // a reader's copies, sharing messages with the store for a while

    for (int step = 0; step < 1500; ++step) {
        const std::vector<t::Thread> chats = store().snapshot_threads();
        const t::Thread c = chats.empty() || draw.chance(3)
                                ? chat("gone")
                                : chats[static_cast<std::size_t>(draw.below(static_cast<int>(chats.size())))];
        const int kind = draw.below(100);
        std::string what;
        Status done;
        if (kind < 4) {
            what = "insert";
            done = store().insert_threads({draw.new_chat()});
        } else if (kind < 6) {
            what = "fork";
            t::Thread fork = chat(draw.new_id("c"));
            fork.messages = c.messages;
            const std::size_t keep =
                c.messages.empty() ? 0 : static_cast<std::size_t>(draw.below(static_cast<int>(c.messages.size())));
            fork.messages.erase(fork.messages.begin() + static_cast<std::ptrdiff_t>(keep), fork.messages.end());
            for (std::size_t i = 0; i < fork.messages.size(); ++i) {
                t::Message& m = fork.messages.edit(i);
                m.id = draw.new_id("m");
                m.queued = false;
                m.background.clear();
            }
            done = store().insert_threads({fork});
        } else if (kind < 8) {
            what = "delete";
            done = store().delete_thread(c.id);
        } else if (kind < 10) {
            what = "clear";
            done = store().clear_thread(c.id);
        } else if (kind < 14) {
            what = "append";
            std::optional<changes::FirstMessageInfo> first;
            std::vector<std::string> running;
            std::optional<std::string> session;
            done = store().update_thread(
                c.id, changes::append_user_message(draw.message(draw.new_id("m")), first, running, session));
        } else if (kind < 16) {
            what = "remove";
            done = store().update_thread(c.id, changes::remove_message(draw.message_id(c)));
        } else if (kind < 18) {
            what = "steer";
            done = store().update_thread(c.id, changes::mark_steer(draw.message_id(c)));
        } else if (kind < 21) {
            what = "mark queued";
            bool queued = false;
            const bool holds = draw.chance(50);
            done = store().update_thread(
                c.id,
                changes::mark_queued(
                    draw.message_id(c), c.id, [holds](std::string_view, std::string_view) { return holds; }, queued));
        } else if (kind < 23) {
            what = "edit queued";
            done = store().update_thread(c.id, changes::edit_queued(draw.message_id(c), "edited", {}));
        } else if (kind < 26) {
            what = "unqueue or requeue";
            std::vector<t::Message> listed;
            for (const t::Message& m : c.messages) {
                if (draw.chance(30)) listed.push_back(m);
            }
            done = store().update_thread(
                c.id, draw.chance(50) ? changes::unqueue_messages(listed) : changes::requeue_messages(listed));
        } else if (kind < 28) {
            what = "restore";
            done = store().update_thread(c.id, changes::restore_checkpoint(static_cast<std::size_t>(
                                                   draw.below(static_cast<int>(c.messages.size()) + 2))));
        } else if (kind < 30) {
            what = "hold steering";
            done = store().update_thread(c.id, changes::hold_steering({draw.message_id(c), draw.message_id(c)}));
        } else if (kind < 32) {
            what = "approval answer";
            done = store().update_thread(
                c.id, changes::record_approval_answer(
                          draw.approval_id(c), draw.chance(50) ? t::ApprovalStatus::Allowed : t::ApprovalStatus::Denied,
                          {}, std::nullopt, false));
        } else if (kind < 33) {
            what = "recover";
            done = store().update_thread(c.id, changes::recover_after_restart(draw.chance(50)));
        } else if (kind < 40) {
            what = "reshape";
            done = store().update_thread(c.id, shuffle_messages(draw));
        } else if (kind < 92) {
            const out::ServerEvent event = stream_event(draw, c);
            what = "event " + std::to_string(event.index());
            done = stream::save_stream_update(store(), c.id, event);
        } else if (kind < 94) {
            what = "reorder";
            std::vector<std::string> ids;
            for (const t::Thread& each : chats) ids.push_back(each.id);
            std::reverse(ids.begin(), ids.end());
            done = store().reorder_threads(ids, std::nullopt);
        } else if (kind < 95) {
            what = "dismiss goal";
            (void)store().dismiss_goal(c.id, "1:goal");
        } else if (kind < 98) {
            what = "hold copies";
            held = draw.chance(50) ? store().snapshot_threads() : store().thread_summaries();
        } else {
            what = "reopen";
            held.clear();
            open();
        }
        MV_ASSERT_OK(done) << what;
        expect_walk_agrees("step " + std::to_string(step) + " (" + what + ")");
        if (HasFatalFailure()) return;
    }
}

TEST_F(Summaries, ShareTheStoresMessagesAndKeepWhatTheyShowed) {
    t::Thread a = chat("a", 1000, 300);
    a.messages.edit(10).queued = true;
    MV_ASSERT_OK(store().insert_threads({a}));
    const std::vector<t::Thread> before = store().thread_summaries();
    ASSERT_EQ(before.size(), 1u);
    ASSERT_EQ(before[0].messages.size(), 2u);
    const t::Thread stored = *store().find_thread("a");
    EXPECT_EQ(&before[0].messages[0], &stored.messages[10]);
    EXPECT_EQ(&before[0].messages[1], &stored.messages.back());

    // A reply streaming into a message a summary holds changes the store's message, not the one shown.
    MV_ASSERT_OK(stream::save_stream_update(store(), "a", out::TextDelta{"a-m299", " more"}));
    EXPECT_EQ(before[0].messages[1].text, "text 299");
    EXPECT_EQ(store().thread_summaries()[0].messages[1].text, "text 299 more");
}

TEST_F(Summaries, ListingWhileAReplyStreams) {
    MV_ASSERT_OK(store().insert_threads({chat("a", 1000, 3), chat("b", 2000, 1)}));
    constexpr int kEvents = 300;
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::thread lister([&] {
        std::size_t shown = 0;
        while (!done.load()) {
            for (const t::Thread& summary : store().thread_summaries()) {
                if (summary.id != "a") continue;
                // The streaming reply and the last message; the reply's text only grows.
                const t::Message& reply = summary.messages.front();
                if (reply.id == "reply" && reply.text.size() < shown) ++failures;
                if (reply.id == "reply") shown = reply.text.size();
            }
        }
    });
    t::Message reply = chat_message("reply", "", t::MessageStatus::Streaming);
    MV_EXPECT_OK(stream::save_stream_update(store(), "a", out::MessageStarted{reply}));
    for (int i = 0; i < kEvents; ++i) {
        MV_EXPECT_OK(stream::save_stream_update(store(), "a", out::TextDelta{"reply", "x"}));
        if (i % 50 == 0) {
            MV_EXPECT_OK(stream::save_stream_update(
                store(), "a", out::MessageStarted{chat_message("note" + std::to_string(i), "n")}));
        }
    }
    done = true;
    lister.join();
    EXPECT_EQ(failures.load(), 0);
    const std::vector<t::Thread> summaries = store().thread_summaries();
    ASSERT_EQ(summaries[0].messages.size(), 2u);
    EXPECT_EQ(summaries[0].messages[0].text, std::string(kEvents, 'x'));
    EXPECT_EQ(summaries[0].messages[1].id, "note250");
}

}  // namespace
}  // namespace morvellan_server::persistence::store
