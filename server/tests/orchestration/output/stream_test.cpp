#include "orchestration/output/stream.h"

#include <gtest/gtest.h>

#include "json/codec.h"
#include "persistence/store/store_fixture.h"
#include "support/log_capture.h"
#include "support/read_file.h"
#include "support/result_assert.h"

namespace morvellan_server::orchestration::output::stream {
namespace {

namespace t = types;
namespace fs = std::filesystem;
using logging::LogLevel;

// Records what the stream hands the tracker and attributes fixed paths to one window.
class RecordingTracker : public changes::ChangeTracker {
public:
    std::vector<std::string>& calls;
    explicit RecordingTracker(std::vector<std::string>& c) : calls(c) {}
    void tool_started(std::string key, std::optional<std::uint64_t> at, changes::ToolPaths paths) override {
        std::string what = "start " + key + (at ? " at " + std::to_string(*at) : " now");
        if (const auto* u = std::get_if<changes::UnlistedPaths>(&paths))
            what += " anywhere: " + u->text;
        else
            what += " listed " + std::to_string(std::get<changes::ListedPaths>(paths).paths.size());
        calls.push_back(what);
    }
    std::vector<std::string> tool_finished(std::string_view key) override {
        calls.push_back("finish " + std::string(key));
        if (key == "t1") return {"a.c", "b.c", "c.c"};
        return {};
    }
};

// A store with chat "c" holding a user message and the streaming reply "r", a started chat log, and a
// sink that keeps every payload as JSON text.
class Stream : public morvellan_test::StoreTest {
protected:
    void SetUp() override {
        open();
        t::Thread c = morvellan_test::chat("c", 1000, 1);
        t::Message reply = morvellan_test::chat_message("r", "", t::MessageStatus::Streaming);
        c.messages.push_back(reply);
        MV_ASSERT_OK(store().insert_threads({c}));
        fs::create_directories(log_folder());
        MV_ASSERT_OK(chat_log.start(log_folder()));
        chat_log.set_level(LogLevel::Debug);
        // Lines of "c" go to its file from now on, rather than being held in memory.
        MV_ASSERT_OK(chat_log.write_header("c", "header"));
        sql("CREATE TABLE text_log (n INTEGER PRIMARY KEY, what TEXT);"
            "CREATE TRIGGER log_mu AFTER UPDATE ON messages BEGIN "
            "INSERT INTO text_log (what) VALUES (NEW.id || ': ' || NEW.text); END;");
        targets_.emplace(
            store(),
            [this](events::AgentEventPayload p) {
                if (on_emit) on_emit(p);
                emitted.push_back(json::to_text(p.event));
            },
            chat_log);
    }
    const EventTargets& targets() const { return *targets_; }
    fs::path log_folder() const { return morvellan_test::test_dir() / "logs" / "20260101T000000"; }
    fs::path log_file() const { return log_folder() / "chat-c.log"; }
    std::string reply_rows() { return sql("SELECT what FROM text_log ORDER BY n;"); }
    const t::Message& stored_reply() {
        held = *store().find_thread("c");
        return held.messages[1];
    }

    logging::thread_log::ThreadLog chat_log;
    std::vector<std::string> emitted;
    std::function<void(const events::AgentEventPayload&)> on_emit;
    std::optional<EventTargets> targets_;
    t::Thread held;
};

TEST_F(Stream, TextPiecesAreShownAtOnceAndStoredAsOneBlockBeforeTheReasoning) {
    TurnContext turn{targets(), "c", "r", nullptr};
    ReplyBuffers buffers;
    std::string written_when_reasoning_shown;
    on_emit = [&](const events::AgentEventPayload& p) {
        if (std::holds_alternative<events::Thinking>(p.event)) written_when_reasoning_shown = reply_rows();
    };
    for (const char* piece : {"a", "b", "c"}) emit_text_delta(turn, buffers, events::TextDelta{"r", piece});
    EXPECT_EQ(reply_rows(), "");
    emit_reasoning_delta(turn, buffers, events::Thinking{"r", "hm", std::nullopt, std::nullopt});
    EXPECT_EQ(emitted.size(), 4u);
    EXPECT_EQ(written_when_reasoning_shown, "r: abc\n");
    EXPECT_EQ(stored_reply().parts, (std::vector<t::Part>{t::TextPart{"abc"}}));

    // The reasoning is stored closed when text comes again.
    emit_text_delta(turn, buffers, events::TextDelta{"r", "d"});
    const auto& parts = stored_reply().parts;
    ASSERT_EQ(parts.size(), 2u);
    const auto& thinking = std::get<t::ThinkingPart>(parts[1]);
    EXPECT_EQ(thinking.text, "hm");
    EXPECT_TRUE(thinking.endedAt);
    EXPECT_LE(thinking.startedAt, *thinking.endedAt);
    flush_text(turn, buffers);
    EXPECT_EQ(stored_reply().text, "abcd");
}

TEST_F(Stream, NextReplyTakesThePendingTextAndIsAnnounced) {
    TurnContext turn{targets(), "c", "r", nullptr};
    ReplyBuffers buffers;
    emit_text_delta(turn, buffers, events::TextDelta{"r", "done"});
    start_next_reply(turn, buffers);
    EXPECT_NE(turn.reply_id, "r");
    const t::Thread c = *store().find_thread("c");
    ASSERT_EQ(c.messages.size(), 3u);
    EXPECT_EQ(c.messages[1].text, "done");
    const t::Message& next = c.messages[2];
    EXPECT_EQ(next.id, turn.reply_id);
    EXPECT_EQ(next.role, t::Role::Assistant);
    EXPECT_EQ(next.status, t::MessageStatus::Streaming);
    EXPECT_EQ(emitted.back(), json::to_text(events::ServerEvent{events::MessageStarted{next}}));
}

struct LateTool {
    t::MessageStatus reply_status;
    t::ToolStatus stored_as;
};

class LateTools : public Stream, public ::testing::WithParamInterface<LateTool> {};

TEST_P(LateTools, ToolOnAnEndedReplyIsStoredAndSentEnded) {
    record_and_emit(targets(), "c", events::TurnCompleted{"r", GetParam().reply_status, std::nullopt});
    t::ToolCall tool;
    tool.id = "t1";
    tool.name = "Bash";
    record_and_emit(targets(), "c", events::ToolStarted{"r", tool});
    const t::ToolCall& stored = stored_reply().tools.at(0);
    EXPECT_EQ(stored.status, GetParam().stored_as);
    EXPECT_TRUE(stored.endedAt);
    EXPECT_EQ(emitted.back(), json::to_text(events::ServerEvent{events::ToolStarted{"r", stored}}));
}

INSTANTIATE_TEST_SUITE_P(Statuses, LateTools,
                         ::testing::Values(LateTool{t::MessageStatus::Complete, t::ToolStatus::Done},
                                           LateTool{t::MessageStatus::Error, t::ToolStatus::Error},
                                           LateTool{t::MessageStatus::Cancelled, t::ToolStatus::Error}));

// The sink sees each line already in the chat log, and may call the store: no lock is held.
TEST_F(Stream, ChatLogGetsThePayloadBeforeTheSinkAndNoLockIsHeld) {
    std::vector<bool> logged_first;
    on_emit = [&](const events::AgentEventPayload& p) {
        chat_log.flush();
        const std::string file = morvellan_test::read_file(log_file());
        const std::string word =
            std::holds_alternative<events::ToolFinished>(p.event) ? "tool failed: t9: no output" : "file touched: x.c";
        logged_first.push_back(file.find(word) != std::string::npos);
        EXPECT_TRUE(store().find_thread("c"));
    };
    record_and_emit(targets(), "c", events::ToolFinished{"r", "t9", true, std::nullopt});
    record_and_emit(targets(), "c", events::FileTouched{"r", "x.c"});
    EXPECT_EQ(logged_first, (std::vector<bool>{true, true}));
}

TEST_F(Stream, StoreFailureIsLoggedAndTheEventStillGoesOut) {
    morvellan_test::LogCapture log;
    // An event of the reply writes its row alone.
    refuse("no_writes", "UPDATE", "messages", "1");
    record_and_emit(targets(), "c", events::FileTouched{"r", "x.c"});
    TurnContext turn{targets(), "c", "r", nullptr};
    ReplyBuffers buffers;
    emit_text_delta(turn, buffers, events::TextDelta{"r", "x"});
    flush_text(turn, buffers);
    EXPECT_EQ(emitted.size(), 2u);
    const std::string lines = log.text();
    EXPECT_NE(lines.find("[warning] morvellan_server::orchestration::output::stream: failed to save agent event: "
                         "Database error: refused by test"),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("failed to save agent text: Database error: refused by test"), std::string::npos) << lines;
    // An event for a chat that is gone changes nothing and is still sent.
    record_and_emit(targets(), "gone", events::TitleUpdated{"x"});
    EXPECT_EQ(emitted.size(), 3u);
}

TEST_F(Stream, ClosingAToolWindowReportsItsPathsAfterTheToolFinished) {
    std::vector<std::string> calls;
    auto shared = std::make_shared<changes::SharedTracker>(std::make_unique<RecordingTracker>(calls));
    TurnContext turn{targets(), "c", "r", shared};
    t::ToolCall tool;
    tool.id = "t1";
    tool.name = "Edit";
    tool.summary = "a.c, b.c";
    tool.startedAt = 42;
    emit_turn_event(turn, events::ToolStarted{"r", tool});
    t::BackgroundTask task;
    task.toolId = "t2";
    task.description = "npm test";
    emit_turn_event(turn, events::BackgroundTaskStarted{"r", task});
    emit_turn_event(turn, events::BackgroundTaskEnded{"r", task});
    emitted.clear();
    emit_turn_event(turn, events::ToolFinished{"r", "t1", false, std::nullopt});
    emit_turn_event(turn, events::ToolFinished{"r", "never-started", false, std::nullopt});
    EXPECT_EQ(calls, (std::vector<std::string>{"start t1 at 42 listed 2", "start background:t2 now anywhere: npm test",
                                               "finish background:t2", "finish t1", "finish never-started"}));
    ASSERT_EQ(emitted.size(), 5u);
    EXPECT_NE(emitted[0].find("\"toolFinished\""), std::string::npos);
    for (int i = 1; i <= 3; ++i) EXPECT_NE(emitted[i].find("\"fileTouched\",\"messageId\":\"r\""), std::string::npos);
    EXPECT_EQ(stored_reply().files, (std::vector<std::string>{"a.c", "b.c", "c.c"}));
}

}  // namespace
}  // namespace morvellan_server::orchestration::output::stream
