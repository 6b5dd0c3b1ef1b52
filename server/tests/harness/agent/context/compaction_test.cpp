#include "harness/agent/context/compaction.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "harness/agent/context/budget.h"
#include "harness/agent/request/stream_fixture.h"
#include "json/value.h"
#include "support/result_assert.h"

namespace morvellan_server::harness::agent::context {
namespace {

using morvellan_test::Answer;
using morvellan_test::Standin;
using morvellan_test::StreamFixture;

json::Value value(std::string_view text) { return json::parse(text).value(); }

json::Value message(std::string_view role, std::string content) {
    return json::Value{{"role", std::string(role)}, {"content", std::move(content)}};
}

json::Value calling(std::string name, std::string arguments) {
    json::Value m = value(R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function"}]})");
    m["tool_calls"][0]["function"] = {{"name", std::move(name)}, {"arguments", std::move(arguments)}};
    return m;
}

// User 12000 bytes, an assistant calling a tool with arguments of 30 bytes, its result of 4000
// bytes, an assistant answer of 200: 16230 bytes in all.
std::vector<json::Value> four_messages() {
    return {message("user", std::string(12000, 'u')), calling("read_file", std::string(30, 'a')),
            json::Value{{"role", "tool"}, {"tool_call_id", "c1"}, {"content", std::string(4000, 't')}},
            message("assistant", std::string(200, 'r'))};
}

TEST(AgentContextCompaction, BudgetKeepsTheNewestMessagesNeverStartingWithAToolResult) {
    const struct {
        const char* name;
        std::vector<json::Value> conversation;
        std::uint64_t limit;
        std::uint64_t budget;
        std::size_t from;
    } cases[] = {
        {"limit 625: the last answer", four_messages(), 625, 500, 3},
        {"limit 6250: all but the first", four_messages(), 6250, 5000, 1},
        {"limit 128000: a third of the size", four_messages(), 128000, 5410, 1},
        {"no limit: nothing kept", four_messages(), 0, 0, 4},
        {"one message: nothing kept", {message("user", "hello")}, 100000, 1, 1},
        {"tool results alone are not kept",
         {message("user", std::string(100, 'g')), message("tool", "one"), message("tool", "two"),
          message("tool", std::string(6, 'x'))},
         100000,
         37,
         4},
    };
    for (const auto& c : cases) {
        const std::uint64_t budget = kept_budget(conversation_size(c.conversation), c.limit);
        EXPECT_EQ(budget, c.budget) << c.name;
        EXPECT_EQ(kept_from(c.conversation, budget), c.from) << c.name;
    }
}

TEST(AgentContextCompaction, TranscriptEntriesAndTheSummaryRequest) {
    const struct {
        const char* name;
        json::Value message;
        std::string entry;
    } cases[] = {
        {"a call without content", calling("read_file", R"({"path":"a.txt"})"),
         R"(Agent: [called read_file with {"path":"a.txt"}])"},
        {"a tool result", value(R"({"role":"tool","tool_call_id":"c1","content":" 12 files\n"})"),
         "Tool result: 12 files"},
        {"text and images in parts",
         value(R"({"role":"user","content":[{"type":"text","text":"look"},{"type":"image_url","image_url":{}},
                  {"type":"other"},{"type":"text","text":"here"}]})"),
         "User: look\n[image]\nhere"},
        {"text and a call",
         value(R"({"role":"assistant","content":"Reading.","tool_calls":[{"function":{"name":7}}]})"),
         "Agent: Reading.\n[called  with ]"},
        {"no role", value(R"({"content":"\u3000 hi \t"})"), "User: hi"},
        {"a role that is no text", value(R"({"role":["tool"],"content":"x"})"), "User: x"},
        {"content of another type", value(R"({"role":"assistant","content":{"text":"x"}})"), "Agent: "},
    };
    std::vector<json::Value> messages;
    for (const auto& c : cases) {
        const auto entries = transcript_entries({c.message});
        ASSERT_EQ(entries.size(), 1u) << c.name;
        EXPECT_EQ(entries[0], c.entry) << c.name;
        messages.push_back(c.message);
    }
    const json::Value request = summary_request({messages[1], messages[4]});
    EXPECT_EQ(request,
              (json::Value{{"role", "user"},
                           {"content", std::string(kSummarizeInstruction) +
                                           "\n\n<conversation>\nTool result: 12 files\n\nUser: hi\n</conversation>"}}));
    EXPECT_EQ(summary_request({})["content"],
              std::string(kSummarizeInstruction) + "\n\n<conversation>\n\n</conversation>");
}

TEST(AgentContextCompaction, RebuiltConversationStartsWithTheUserCarryingTheHead) {
    const struct {
        const char* name;
        std::vector<json::Value> kept;
        std::vector<json::Value> result;
    } cases[] = {
        {"nothing kept", {}, {message("user", "HEAD")}},
        {"a user message with text",
         {message("user", "next"), message("assistant", "ok")},
         {message("user", "HEAD\n\nnext"), message("assistant", "ok")}},
        {"a user message with parts",
         {value(R"({"role":"user","content":[{"type":"image_url","image_url":{"url":"u"}}]})")},
         {value(
             R"({"role":"user","content":[{"type":"text","text":"HEAD"},{"type":"image_url","image_url":{"url":"u"}}]})")}},
        {"a user message without text", {value(R"({"role":"user","content":null})")}, {message("user", "HEAD\n\n")}},
        {"an assistant first", {message("assistant", "ok")}, {message("user", "HEAD"), message("assistant", "ok")}},
    };
    for (const auto& c : cases) EXPECT_EQ(compacted_conversation("HEAD", c.kept), c.result) << c.name;
}

// A turn against the stand-in with a tool defined and a context length known to be unknown.
struct Compaction : StreamFixture {
    Compaction() {
        turn.tools = value(R"([{"type":"function","function":{"name":"read_file","parameters":{}}}])");
        turn.context_length = std::optional<std::uint64_t>{};
        turn.last_prompt_size = 50000;
    }
    std::vector<json::Value> bodies() const {
        std::vector<json::Value> out;
        for (const auto& seen : standin.seen())
            if (seen.target.ends_with("/chat/completions")) out.push_back(json::parse(seen.body).value());
        return out;
    }
    void push_text(const std::string& text) { push_stream(Standin::text_stream({text})); }
    void push_status(int status) { push(Answer::text(status, "")); }
};

std::string head(std::string_view summary) { return std::string(kSummaryHead) + std::string(summary); }

TEST(AgentContextCompaction, InATurnTheSummaryIsQuietAndTheLatestRequestRestated) {
    Compaction f;
    f.turn.conversation = four_messages();
    f.turn.compact_window = 6250;  // budget 5000: messages 1 to 3 kept
    f.push_text("  The summary.\n");
    MV_ASSERT_OK(compact_conversation(f.turn, true));

    const auto bodies = f.bodies();
    ASSERT_EQ(bodies.size(), 1u);
    const json::Value& sent = bodies[0]["messages"];
    ASSERT_EQ(sent.size(), 3u);  // system, the first user message, the instruction
    EXPECT_EQ(sent[1]["content"], std::string(12000, 'u'));
    EXPECT_EQ(sent[2], message("user", std::string(kStopInstruction)));
    EXPECT_EQ(bodies[0]["tools"].size(), 1u);

    EXPECT_TRUE(f.events.of_type("api.text").empty());
    const auto compacted = f.events.of_type("api.compacted");
    ASSERT_EQ(compacted.size(), 1u);
    EXPECT_EQ(compacted[0], (json::Value{{"type", "api.compacted"}, {"summary", "The summary."}}));

    std::vector<json::Value> expected = four_messages();
    expected[0] = message("user", head("The summary.") + std::string(kRestatedRequest) + std::string(12000, 'u') +
                                      std::string(kKeptClosing));
    EXPECT_EQ(f.turn.conversation, expected);
    EXPECT_EQ(f.turn.last_prompt_size, 0u);
    EXPECT_FALSE(f.turn.quiet);
    EXPECT_FALSE(needs_compaction(f.turn));
}

TEST(AgentContextCompaction, AsTheCompactCommandTheReplyIsTheText) {
    Compaction f;
    f.turn.conversation = four_messages();  // no limit: everything summarised
    f.push_text(" Sum \n");
    MV_ASSERT_OK(compact_conversation(f.turn, false));
    EXPECT_EQ(f.events.joined("api.text"), " Sum \n");
    EXPECT_TRUE(f.events.of_type("api.compacted").empty());
    // Not inside a turn: no request to restate.
    EXPECT_EQ(f.turn.conversation, std::vector<json::Value>{message("user", head("Sum"))});
}

TEST(AgentContextCompaction, OnlyAPlainTextRequestOfATurnIsRestated) {
    const json::Value with_image =
        value(R"({"role":"user","content":[{"type":"text","text":"see"},{"type":"image_url","image_url":{}}]})");
    const struct {
        const char* name;
        json::Value last_user;
        bool in_turn;
        std::string conversation_head;
    } cases[] = {
        {"text in a turn", message("user", "next step"), true, head("S") + std::string(kRestatedRequest) + "next step"},
        {"parts in a turn", with_image, true, head("S")},
        {"text for the command", message("user", "next step"), false, head("S")},
    };
    for (const auto& c : cases) {
        Compaction f;
        f.turn.conversation = {message("user", "first"), message("assistant", "ok"), c.last_user,
                               message("assistant", "working")};
        f.push_text("S");
        MV_ASSERT_OK(compact_conversation(f.turn, c.in_turn));
        EXPECT_EQ(f.turn.conversation, std::vector<json::Value>{message("user", c.conversation_head)}) << c.name;
    }
}

TEST(AgentContextCompaction, FirstAttemptCallingAToolFallsBackToTheTranscript) {
    Compaction f;
    json::Value answer = message("assistant", "done");
    answer["reasoning_content"] = "checked";
    f.turn.conversation = {message("user", "fix it"), answer};
    f.push_stream(Standin::tool_call_stream(
        {value(R"({"index":0,"id":"c9","type":"function","function":{"name":"read_file","arguments":"{}"}})")}));
    f.push_text("Fixed it.");
    MV_ASSERT_OK(compact_conversation(f.turn, true));

    const auto bodies = f.bodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_TRUE(bodies[0].contains("tools"));
    // The user's own message, not the instruction, is the last one asked: the answer after it keeps
    // its reasoning.
    EXPECT_EQ(bodies[0]["messages"][2], answer);
    EXPECT_EQ(bodies[0]["messages"][3]["content"], kStopInstruction);
    EXPECT_FALSE(bodies[1].contains("tools"));
    EXPECT_EQ(bodies[1]["messages"][1], summary_request({message("user", "fix it"), answer}));
    EXPECT_EQ(bodies[1]["messages"].size(), 2u);
    // The user never sees the call.
    for (const auto& event : f.events.events()) EXPECT_NE(event["type"], "api.tool") << event.dump();
    EXPECT_EQ(f.turn.conversation,
              std::vector<json::Value>{message("user", head("Fixed it.") + std::string(kRestatedRequest) + "fix it")});
}

TEST(AgentContextCompaction, NearTheModelsLengthTheFirstAttemptIsSkippedAndTheRestTrimmed) {
    Compaction f;
    f.turn.context_length = std::optional<std::uint64_t>{10000};  // limit 8000, budget at most 6400
    f.turn.conversation = {message("user", std::string(20000, 'A')), message("assistant", std::string(20000, 'B')),
                           message("user", std::string(100, 'C')), message("assistant", std::string(100, 'D'))};
    f.push_text("S");
    MV_ASSERT_OK(compact_conversation(f.turn, true));

    // Kept: the last two. The rest, about 10000 tokens, is over nine tenths, so only the fallback
    // ran, on what trimming left.
    const auto bodies = f.bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0]["messages"][1], summary_request({message("user", std::string(kTrimmedMarker)),
                                                         message("assistant", std::string(20000, 'B'))}));
    EXPECT_EQ(f.turn.conversation, (std::vector<json::Value>{message("user", head("S") + std::string(kKeptClosing) +
                                                                                 "\n\n" + std::string(100, 'C')),
                                                             message("assistant", std::string(100, 'D'))}));
}

TEST(AgentContextCompaction, AFailedOrEmptySummaryRestoresTheMessages) {
    json::Value reasoning = value(R"({"choices":[{"index":0,"delta":{"reasoning_content":"thinking"}}]})");
    const std::vector<std::string> empty_with_reasoning = {
        Standin::data(reasoning), Standin::data(value(R"({"choices":[{"index":0,"delta":{"content":" \n "},
        "finish_reason":"stop"}]})")),
        Standin::done()};
    const Answer refused = Answer::json(400, value(R"({"error":{"message":"bad thing","type":"invalid"}})"));
    const struct {
        const char* name;
        std::vector<Answer> answers;
        std::size_t requests;
        std::string error;  // a part of it
    } cases[] = {
        {"white space with reasoning", {Answer::stream(empty_with_reasoning)}, 1, std::string(kEmptySummary)},
        {"white space after the request's own repeats",
         std::vector<Answer>(request::kMaxAttempts, Answer::stream(Standin::text_stream({" \n\t"}))),
         request::kMaxAttempts, std::string(kEmptySummary)},
        {"both attempts refused", {refused, refused}, 2, "bad thing"},
        {"first refused, fallback empty",
         {refused, Answer::stream(empty_with_reasoning)},
         2,
         std::string(kEmptySummary)},
    };
    for (const auto& c : cases) {
        Compaction f;
        f.turn.conversation = four_messages();
        f.turn.compact_window = 6250;
        for (const Answer& answer : c.answers) f.push(answer);
        const Status status = compact_conversation(f.turn, true);
        ASSERT_FALSE(status) << c.name;
        EXPECT_NE(status.error().find(c.error), std::string::npos) << c.name << ": " << status.error();
        EXPECT_EQ(f.bodies().size(), c.requests) << c.name;
        EXPECT_EQ(f.turn.conversation, four_messages()) << c.name;
        EXPECT_EQ(f.turn.last_prompt_size, 50000u) << c.name;
        EXPECT_FALSE(f.turn.quiet) << c.name;
        EXPECT_TRUE(f.events.of_type("api.compacted").empty()) << c.name;
        EXPECT_TRUE(f.events.of_type("api.text").empty()) << c.name;
        EXPECT_TRUE(f.events.of_type("api.reasoning").empty()) << c.name;
    }
}

std::vector<json::Value> alternating(std::size_t count) {
    std::vector<json::Value> out;
    for (std::size_t i = 0; i < count; ++i)
        out.push_back(message(i % 2 == 0 ? "user" : "assistant", "message " + std::to_string(i)));
    return out;
}

TEST(AgentContextCompaction, OverflowInTheFallbackIsTrimmedUntilItFits) {
    Compaction f;
    f.turn.conversation = alternating(8);
    for (int i = 0; i < 3; ++i) f.push_status(413);  // the first attempt, then two fallbacks
    f.push_text("S");
    MV_ASSERT_OK(compact_conversation(f.turn, true));
    const auto bodies = f.bodies();
    ASSERT_EQ(bodies.size(), 4u);
    const auto all = alternating(8);
    EXPECT_EQ(bodies[1]["messages"][1], summary_request(all));
    EXPECT_EQ(bodies[2]["messages"][1], summary_request({all.begin() + 4, all.end()}));
    EXPECT_EQ(bodies[3]["messages"][1], summary_request({all.begin() + 6, all.end()}));
    EXPECT_EQ(f.turn.conversation,
              std::vector<json::Value>{message("user", head("S") + std::string(kRestatedRequest) + "message 6")});
}

TEST(AgentContextCompaction, AServiceThatAlwaysOverflowsEndsTheTrimming) {
    // Two messages whose last is no user's trim to the marker and that message, again and again.
    Compaction f;
    f.turn.conversation = {message("user", std::string(1000, 'u')), message("assistant", "a")};
    for (int i = 0; i < 20; ++i) f.push_status(413);
    const Status status = compact_conversation(f.turn, true);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "The provider answered 413.");
    EXPECT_EQ(f.bodies().size(), 3u);  // the first attempt, the whole, the trimmed
    // What trimming dropped stays dropped.
    EXPECT_EQ(f.turn.conversation,
              (std::vector<json::Value>{message("user", std::string(kTrimmedMarker)), message("assistant", "a")}));
    EXPECT_FALSE(f.turn.quiet);
}

}  // namespace
}  // namespace morvellan_server::harness::agent::context
