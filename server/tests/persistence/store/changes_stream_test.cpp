#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "orchestration/output/stream.h"
#include "persistence/store/changes_turn.h"
#include "persistence/store/store_fixture.h"
#include "support/result_assert.h"
#include "types/approval.h"
#include "types/background_task.h"
#include "types/question.h"
#include "types/tool_call.h"
#include "types/turn_checks.h"
#include "types/turn_usage.h"

namespace morvellan_server::persistence::store {
namespace {

namespace out = events;
namespace stream = orchestration::output::stream;
namespace t = types;
using morvellan_test::chat;

class StreamUpdate : public morvellan_test::StoreTest {
protected:
    void SetUp() override {
        open();
        MV_ASSERT_OK(store().insert_threads({chat("a", 1000, 3), chat("b", 2000, 1)}));
        log_writes();
    }
    Status save(const out::ServerEvent& event, const char* id = "a") {
        return stream::save_stream_update(store(), id, event);
    }
    std::string stored(const std::string& message_id) {
        return sql("SELECT position, text FROM messages WHERE id = '" + message_id + "';");
    }
    std::string memory(std::size_t i) { return store().find_thread("a")->messages[i].text; }
};

struct RowsCase {
    const char* name;
    out::ServerEvent event;
    const char* writes;
};

class StreamRows : public StreamUpdate, public ::testing::WithParamInterface<RowsCase> {};

// The chat row only for the kinds that may change the chat's own fields.
TEST_P(StreamRows, WriteTheOneMessageNamedAndTheChatRowWhenItMayChange) {
    MV_ASSERT_OK(save(GetParam().event));
    EXPECT_EQ(writes(), GetParam().writes);
}

t::Message new_message() {
    t::Message m = morvellan_test::chat_message("a-new", "new");
    return m;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, StreamRows,
    ::testing::Values(RowsCase{"text", out::TextDelta{"a-m2", "!"}, "message a-m2 at 2\n"},
                      RowsCase{"early message", out::TextDelta{"a-m0", "!"}, "message a-m0 at 0\n"},
                      RowsCase{"goal", out::GoalUpdated{}, "chat a\n"},
                      RowsCase{"title", out::TitleUpdated{"renamed"}, "chat a\n"},
                      RowsCase{"started", out::MessageStarted{new_message()}, "chat a\nmessage a-new at 3\n"},
                      RowsCase{"unknown message", out::ToolFinished{"zz", "t", false, {}}, ""},
                      RowsCase{"no change to the message", out::GoalChecking{"a-m1"}, ""},
                      RowsCase{"held in memory only", out::BackgroundTaskStarted{"a-m2", {}}, ""},
                      RowsCase{"removed", out::MessageRemoved{"a-m0"},
                               "chat a\ndelete a-m0\nmessage a-m1 at 0\nmessage a-m2 at 1\n"}),
    [](const auto& info) {
        std::string name = info.param.name;
        for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

TEST_F(StreamUpdate, UnknownChatIsSuccessAndWritesNothing) {
    MV_ASSERT_OK(save(out::TextDelta{"a-m2", "!"}, "nope"));
    EXPECT_EQ(writes(), "");
    EXPECT_EQ(memory(2), "text 2");
}

// A refused write leaves the delta in memory; the next write of that row carries everything.
TEST_F(StreamUpdate, FailedWriteKeepsMemoryAheadUntilTheNextWrite) {
    refuse("no_m2", "UPDATE", "messages", "NEW.id = 'a-m2'");
    const Status failed = save(out::TextDelta{"a-m2", " one"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Database error: refused by test");
    EXPECT_EQ(memory(2), "text 2 one");
    EXPECT_EQ(stored("a-m2"), "2|text 2\n");
    EXPECT_EQ(writes(), "");  // rolled back, the chat row too

    sql("DROP TRIGGER no_m2;");
    MV_ASSERT_OK(save(out::TextDelta{"a-m2", " two"}));
    EXPECT_EQ(stored("a-m2"), "2|text 2 one two\n");
    close();
    EXPECT_EQ(open().find_thread("a")->messages[2].text, "text 2 one two");
}

// A refused chat row leaves the title in memory only; the next write of the chat carries the row
// along, whatever its event, until one succeeds.
TEST_F(StreamUpdate, AChatRowLeftBehindGoesWithTheNextWrites) {
    refuse("no_chat", "UPDATE", "threads", "1");
    EXPECT_FALSE(save(out::TitleUpdated{"renamed"}));
    EXPECT_FALSE(save(out::TextDelta{"a-m2", "!"}));
    EXPECT_EQ(store().find_thread("a")->title, "renamed");
    EXPECT_EQ(writes(), "");

    sql("DROP TRIGGER no_chat;");
    MV_ASSERT_OK(save(out::ToolFinished{"zz", "t", false, {}}));
    EXPECT_EQ(writes(), "chat a\n");
    MV_ASSERT_OK(save(out::TextDelta{"a-m2", "?"}));
    EXPECT_EQ(writes(), "message a-m2 at 2\n");
    close();
    const t::Thread a = *open().find_thread("a");
    EXPECT_EQ(a.title, "renamed");
    EXPECT_EQ(a.messages[2].text, "text 2!?");
}

struct PlaceCase {
    const char* name;
    const char* before;  // what happened to the row behind the store's back
};

class StreamRowPlace : public StreamUpdate, public ::testing::WithParamInterface<PlaceCase> {};

// The message's row is written whole where memory has it: found there, moved back, or made anew.
TEST_P(StreamRowPlace, TheRowEndsAtTheMessagesPositionWithAllItHolds) {
    sql(GetParam().before);
    writes();
    MV_ASSERT_OK(save(out::TextDelta{"a-m2", "!"}));
    EXPECT_EQ(writes(), "message a-m2 at 2\n");
    EXPECT_EQ(sql("SELECT count(*) FROM messages WHERE id = 'a-m2';"), "1\n");
    EXPECT_EQ(stored("a-m2"), "2|text 2!\n");
    const t::Thread memory_a = *store().find_thread("a");
    close();
    EXPECT_EQ(*open().find_thread("a"), memory_a);
}

INSTANTIATE_TEST_SUITE_P(Places, StreamRowPlace,
                         ::testing::Values(PlaceCase{"in_place", "SELECT 1;"},
                                           PlaceCase{"elsewhere",
                                                     "UPDATE messages SET position = 9 WHERE id = 'a-m2';"},
                                           PlaceCase{"missing", "DELETE FROM messages WHERE id = 'a-m2';"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A reply's life, event by event: each writes only its own columns (the debug build also checks
// that the event changed no other), and after each the database holds what memory does.
TEST_F(StreamUpdate, EveryKindOfAReplyReopensAsMemoryHeldIt) {
    t::ToolCall tool = t::start_tool_call("t1", "Bash", "ls", std::nullopt, std::nullopt, 5);
    t::Approval ask;
    ask.id = "p1";
    ask.title = "Run ls";
    ask.secret = t::Secret{};
    t::TurnChecks checks;
    checks.status = t::CheckStatus::Passed;
    checks.output = "ok";
    t::BackgroundTask task;
    task.toolId = "t1";
    task.status = t::BackgroundTaskStatus::Running;
    const std::vector<out::ServerEvent> events = {
        out::Thinking{"a-m2", "hmm", 10, 20},
        out::TextDelta{"a-m2", " and more"},
        out::ToolStarted{"a-m2", tool},
        out::BackgroundTaskStarted{"a-m2", task},
        out::ToolFinished{"a-m2", "t1", false, "file.txt"},
        out::PlanUpdated{"a-m2", {t::PlanStep{"one", t::ToolStatus::Running}}},
        out::FileTouched{"a-m2", "src/x.c"},
        out::ApprovalRequested{"a-m2", ask},
        out::SecretResolved{"a-m2", "p1", t::SecretStatus::Saved},
        out::ApprovalResolved{"a-m2", "p1", true, std::nullopt, std::nullopt, true},
        out::Compacting{"a-m2"},
        out::Compacted{"a-m2", "summary"},
        out::UsageReported{"a-m2", t::TokenUsage{1, 2, 3, 4, 5}},
        out::PlanProposed{"a-m2", "the plan"},
        out::Refused{"a-m2", t::Refusal{"cyber", "no"}},
        out::MessageQueued{"a-m1", true},
        out::MessageSteered{"a-m1"},
        out::MessageCutOff{"a-m2"},
        out::TurnRecorded{"a-m2", t::TurnTrees{"abc", "def"}},
        out::ChecksRecorded{"a-m2", checks},
        out::GoalChecking{"a-m2"},
        out::TurnCompleted{"a-m2", t::MessageStatus::Error, "it broke"},
    };
    for (const out::ServerEvent& event : events) {
        MV_ASSERT_OK(save(event));
        t::Thread memory_a = *store().find_thread("a");
        for (std::size_t i = 0; i < memory_a.messages.size(); ++i) memory_a.messages.edit(i).background.clear();
        close();
        ASSERT_EQ(*open().find_thread("a"), memory_a) << out::type_of(event);
    }
}

// A write refused while another message's event succeeds: the refused row is behind, and its next
// event, whichever column it concerns, writes it whole.
TEST_F(StreamUpdate, ARowLeftBehindIsWrittenWholeByItsNextEvent) {
    refuse("no_m2", "UPDATE", "messages", "NEW.id = 'a-m2'");
    EXPECT_FALSE(save(out::TextDelta{"a-m2", " kept"}));
    sql("DROP TRIGGER no_m2;");
    MV_ASSERT_OK(save(out::TextDelta{"a-m1", "!"}));
    EXPECT_EQ(writes(), "chat a\nmessage a-m1 at 1\n");
    MV_ASSERT_OK(save(out::FileTouched{"a-m2", "x.c"}));
    MV_ASSERT_OK(save(out::FileTouched{"a-m2", "y.c"}));
    EXPECT_EQ(writes(), "message a-m2 at 2\nmessage a-m2 at 2\n");
    close();
    const t::Thread a = *open().find_thread("a");
    EXPECT_EQ(a.messages[1].text, "text 1!");
    EXPECT_EQ(a.messages[2].text, "text 2 kept");
    EXPECT_EQ(a.messages[2].files, (std::vector<std::string>{"x.c", "y.c"}));
}

TEST_F(StreamUpdate, FailedRemovalLeavesRowsAndMemoryAsTheyWere) {
    refuse("no_delete", "DELETE", "messages", "1");
    const std::string before = rows();
    const t::Thread memory_before = *store().find_thread("a");
    EXPECT_FALSE(save(out::MessageRemoved{"a-m1"}));
    EXPECT_EQ(rows(), before);
    EXPECT_EQ(*store().find_thread("a"), memory_before);
}

TEST_F(StreamUpdate, OtherChatsAreNeitherWrittenNorChanged) {
    const t::Thread b = *store().find_thread("b");
    MV_ASSERT_OK(save(out::TitleUpdated{"renamed"}));
    EXPECT_EQ(writes(), "chat a\n");
    EXPECT_EQ(store().find_thread("a")->title, "renamed");
    EXPECT_EQ(*store().find_thread("b"), b);
}

// Two turns' readers and a reader of the store at once: every piece lands, and the row matches memory.
TEST_F(StreamUpdate, ConcurrentEventsAreAppliedOneAtATime) {
    constexpr int kEach = 200;
    auto writer = [&](const char* piece) {
        for (int i = 0; i < kEach; ++i) EXPECT_TRUE(save(out::TextDelta{"a-m2", piece}));
    };
    std::thread x(writer, "x"), y(writer, "y");
    std::thread reader([&] {
        for (int i = 0; i < kEach; ++i) EXPECT_TRUE(store().find_thread("a"));
    });
    x.join();
    y.join();
    reader.join();
    const std::string text = memory(2);
    EXPECT_EQ(text.size(), std::string("text 2").size() + 2 * kEach);
    EXPECT_EQ(std::count(text.begin(), text.end(), 'y'), kEach);
    EXPECT_EQ(stored("a-m2"), "2|" + text + "\n");
}

// The in-place edit never reaches a copy handed out before it, even one held on another worker
// while the events go on.
TEST_F(StreamUpdate, CopiesHandedOutKeepWhatTheyHad) {
    const t::Thread before = *store().find_thread("a");
    const std::vector<t::Thread> all_before = store().snapshot_threads();
    MV_ASSERT_OK(save(out::TextDelta{"a-m2", "!"}));
    EXPECT_EQ(before.messages[2].text, "text 2");
    EXPECT_EQ(all_before[0].messages[2].text, "text 2");
    EXPECT_EQ(memory(2), "text 2!");

    constexpr int kEach = 300;
    std::thread reader([&] {
        for (int i = 0; i < kEach; ++i) {
            const t::Thread copy = *store().find_thread("a");
            const std::string seen = copy.messages[2].text;
            std::this_thread::yield();
            EXPECT_EQ(copy.messages[2].text, seen);
        }
    });
    for (int i = 0; i < kEach; ++i) EXPECT_TRUE(save(out::TextDelta{"a-m2", "x"}));
    reader.join();
    EXPECT_EQ(memory(2), "text 2!" + std::string(kEach, 'x'));
}

// The four turn changes go the copying way: the chat row is written even when nothing differs.
TEST_F(StreamUpdate, TurnChangesAreSingleAssignments) {
    MV_ASSERT_OK(store().update_thread("a", changes::clear_context_pending()));
    EXPECT_EQ(writes(), "chat a\n");
    MV_ASSERT_OK(store().update_thread("a", changes::save_session_id("s1")));
    MV_ASSERT_OK(store().update_thread("a", changes::save_session_id("s2")));
    MV_ASSERT_OK(store().update_thread("a", changes::set_task_title("Nightly")));
    close();
    const t::Thread a = *open().find_thread("a");
    EXPECT_EQ(a.sessionId, "s2");
    EXPECT_EQ(a.title, "Nightly");
    EXPECT_FALSE(a.contextPending);
}

TEST_F(StreamUpdate, ApprovalAnswerGoesToTheFirstApprovalWithTheId) {
    t::Approval shared;
    shared.id = "x";
    shared.title = "Run";
    shared.rule = settings::RuleRef{{}, "old"};
    MV_ASSERT_OK(save(out::ApprovalRequested{"a-m1", shared}));
    MV_ASSERT_OK(save(out::ApprovalRequested{"a-m1", shared}));
    MV_ASSERT_OK(save(out::ApprovalRequested{"a-m2", shared}));
    writes();
    MV_ASSERT_OK(store().update_thread(
        "a", changes::record_approval_answer("x", t::ApprovalStatus::Allowed, {{"q", {"y"}}}, std::nullopt, true)));
    EXPECT_EQ(writes(), "chat a\nmessage a-m1 at 1\n");
    MV_ASSERT_OK(store().update_thread(
        "a", changes::record_approval_answer("none", t::ApprovalStatus::Denied, {}, std::nullopt, false)));
    EXPECT_EQ(writes(), "chat a\n");
    close();
    const t::Thread a = *open().find_thread("a");
    const auto& first = a.messages[1].approvals;
    EXPECT_EQ(first[0].status, t::ApprovalStatus::Allowed);
    EXPECT_EQ(first[0].rule, std::nullopt);
    EXPECT_TRUE(first[0].auto_);
    EXPECT_EQ(first[0].answers, (t::Answers{{"q", {"y"}}}));
    EXPECT_EQ(first[1], shared);
    EXPECT_EQ(a.messages[2].approvals[0], shared);
}

}  // namespace
}  // namespace morvellan_server::persistence::store
