#include "harness/agent/turn/run_turn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness/agent/turn/batch.h"
#include "harness/agent/turn/turn_fixture.h"
#include "harness/tools/dispatch.h"
#include "json/value.h"
#include "support/read_file.h"
#include "support/result_assert.h"

namespace morvellan_server::harness::agent::turn {
namespace {

namespace stdfs = std::filesystem;
using json::Value;
using morvellan_test::every_call_answered;
using morvellan_test::TurnFixture;

void write(const stdfs::path& file, const std::string& text) {
    stdfs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// The last message of a request body.
Value last_message(const Value& body) { return body["messages"].back(); }

// How many threads of this process carry the name.
std::size_t threads_named(const std::string& name) {
    std::size_t count = 0;
    for (const auto& task : stdfs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) ++count;
    }
    return count;
}

TEST(TurnLoopStart, ALostSessionIsOneLineAndNothingElse) {
    TurnFixture t;
    t.app.turn.request.sessionId = t.app.turn.session_id;
    t.app.turn.session_file_found = false;
    MV_ASSERT_OK(t.run());
    EXPECT_EQ(t.app.events(), (std::vector<Value>{{{"type", "api.session_lost"}}}));
    EXPECT_TRUE(t.chat_bodies().empty());
    EXPECT_FALSE(stdfs::exists(t.app.turn.session_file));
}

TEST(TurnLoopStart, ANewSessionIsAnnouncedBeforeTheCommandsAndALaterOneIsNot) {
    TurnFixture t;
    MV_ASSERT_OK(t.run());
    const auto events = t.app.events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0], (Value{{"type", "api.session"}, {"id", t.app.turn.session_id}}));
    EXPECT_EQ(
        events[1],
        (Value{{"type", "api.commands"},
               {"commands", Value::array({Value{{"name", "compact"},
                                                {"description", "Summarize the conversation to free up context"}}})}}));
    EXPECT_EQ(t.app.turn.session_file.filename(), t.app.turn.session_id + ".json");
    EXPECT_EQ(TurnFixture::roles(t.saved_messages()), (std::vector<std::string>{"user", "assistant"}));

    // The next turn of the same session starts with the commands.
    TurnFixture next;
    next.continue_session(t.saved_messages());
    next.app.turn.request.text = "again";
    MV_ASSERT_OK(next.run());
    ASSERT_FALSE(next.app.events().empty());
    EXPECT_EQ(next.app.events()[0]["type"], "api.commands");
    EXPECT_EQ(TurnFixture::roles(next.saved_messages()),
              (std::vector<std::string>{"user", "assistant", "user", "assistant"}));
}

TEST(TurnLoopStart, TheCompactCommandIsTakenOnlyAsWritten) {
    const std::vector<Value> earlier = {Value{{"role", "user"}, {"content", "fix the parser"}},
                                        Value{{"role", "assistant"}, {"content", "The parser is fixed."}}};
    struct Row {
        const char* command;
        bool empty;
        bool compacts;
    };
    for (const Row row : {Row{"compact", true, false}, Row{"compact", false, true}, Row{"Compact", false, false},
                          Row{"compact ", false, false}}) {
        SCOPED_TRACE(std::string(row.command) + (row.empty ? " on nothing" : " on a conversation"));
        TurnFixture t;
        t.continue_session(row.empty ? std::vector<Value>{} : earlier);
        t.app.turn.request.command = row.command;
        t.app.turn.last_prompt_size = 500;
        MV_ASSERT_OK(t.run());
        if (row.empty) {
            EXPECT_EQ(t.app.types(), (std::vector<std::string>{"api.commands", "api.text"}));
            EXPECT_EQ(t.app.last("api.text"),
                      (Value{{"type", "api.text"}, {"delta", "There is nothing to compact yet."}}));
            EXPECT_TRUE(t.chat_bodies().empty());
            EXPECT_FALSE(stdfs::exists(t.app.turn.session_file));
            continue;
        }
        const auto saved = t.saved_messages();
        const auto bodies = t.chat_bodies();
        if (row.compacts) {
            // The summary alone was asked for; the request's text never became a message.
            ASSERT_EQ(bodies.size(), 1u);
            EXPECT_NE(saved, earlier);
            for (const auto& message : saved) EXPECT_NE(message.value("content", Value()), "hello");
            EXPECT_EQ(t.app.turn.last_prompt_size, 0u);
            EXPECT_NE(t.app.events().back().value("delta", ""), "");
        } else {
            ASSERT_EQ(bodies.size(), 1u);
            EXPECT_EQ(last_message(bodies[0]), (Value{{"role", "user"}, {"content", "hello"}}));
            EXPECT_EQ(TurnFixture::roles(saved), (std::vector<std::string>{"user", "assistant", "user", "assistant"}));
        }
    }
}

TEST(TurnLoopLoop, AReadThenTextWritesItsEventsInOrderAndSavesFourMessages) {
    TurnFixture t;
    write(t.app.root / "a.txt", "alpha\n");
    t.push_calls({{"read_file", R"({"path":"a.txt"})"}});
    t.push_text("It says alpha.");
    MV_ASSERT_OK(t.run());
    EXPECT_EQ(t.loop_types(), (std::vector<std::string>{"api.session", "api.commands", "api.tool", "api.tool_done"}));
    // The first request's events come before the call's, the second's after them.
    const auto types = t.app.types();
    EXPECT_NE(std::find(std::find(types.begin(), types.end(), "api.tool_done"), types.end(), "api.text"), types.end());

    const auto saved = t.saved_messages();
    ASSERT_EQ(TurnFixture::roles(saved), (std::vector<std::string>{"user", "assistant", "tool", "assistant"}));
    EXPECT_EQ(
        saved[1],
        (Value{{"role", "assistant"},
               {"content", ""},
               {"tool_calls",
                Value::array({Value{{"id", "c0"},
                                    {"type", "function"},
                                    {"function", {{"name", "read_file"}, {"arguments", R"({"path":"a.txt"})"}}}}})}}));
    EXPECT_EQ(saved[2]["tool_call_id"], "c0");
    EXPECT_EQ(saved[2]["content"], t.app.last("api.tool_done")["output"]);
    EXPECT_NE(saved[2]["content"].get<std::string>().find("alpha"), std::string::npos);
    EXPECT_EQ(saved[3], (Value{{"role", "assistant"}, {"content", "It says alpha."}}));
    EXPECT_EQ(t.app.turn.last_prompt_size, 27u);
}

TEST(TurnLoopLoop, ThreeCutOffRepliesAreContinuedAndTheFourthEndsTheTurn) {
    for (const bool rounds_between : {false, true}) {
        SCOPED_TRACE(rounds_between ? "tool rounds between" : "in a row");
        TurnFixture t;
        write(t.app.root / "a.txt", "alpha\n");
        for (int i = 0; i < 4; ++i) {
            t.push_text("part " + std::to_string(i), "length");
            // A reply with calls that is cut off too gets no continuation and counts for nothing.
            if (rounds_between && i < 3) {
                std::vector<Value> deltas = {
                    {{"index", 0},
                     {"id", "r" + std::to_string(i)},
                     {"type", "function"},
                     {"function", {{"name", "read_file"}, {"arguments", R"({"path":"a.txt"})"}}}}};
                auto events = TurnFixture::Standin::tool_call_stream(deltas);
                const std::string finish = R"("finish_reason":"tool_calls")";
                for (auto& event : events) {
                    if (const auto at = event.find(finish); at != std::string::npos)
                        event.replace(at, finish.size(), R"("finish_reason":"length")");
                }
                t.push(TurnFixture::Answer::stream(events));
            }
        }
        t.push_text("never asked");
        MV_ASSERT_OK(t.run());
        const auto bodies = t.chat_bodies();
        ASSERT_EQ(bodies.size(), rounds_between ? 7u : 4u);
        const auto saved = t.saved_messages();
        std::size_t continuations = 0;
        for (const auto& message : saved) continuations += message.value("content", Value()) == kContinuation;
        EXPECT_EQ(continuations, 3u);
        EXPECT_EQ(saved.back(), (Value{{"role", "assistant"}, {"content", "part 3"}}));
        EXPECT_TRUE(every_call_answered(saved));
    }
}

TEST(TurnLoopLoop, OnlyTheLeadingReadsAndSearchesRunAhead) {
    TurnFixture t;
    const std::string glob = R"({"pattern":"*.txt"})";
    const std::string grep = R"({"pattern":"alpha"})";
    const std::string write_new = R"({"path":"a.txt","content":"beta\n"})";
    const std::string read = R"({"path":"a.txt"})";
    struct Row {
        std::vector<std::pair<std::string, std::string>> calls;
        std::size_t ahead;
    };
    const std::vector<Row> rows = {
        {{{"glob", glob}, {"grep", grep}, {"write_file", write_new}, {"read_file", read}}, 2},
        {{{"read_file", read}, {"write_file", write_new}}, 1},
        {{{"list_dir", "{}"}, {"read_file", read}, {"glob", glob}}, 3},
        {{{"glob", R"({"pattern":)"}, {"grep", grep}}, 0},  // broken arguments stop the run
        {{{"read_file", ""}, {"grep", grep}}, 0},           // as written: empty is no JSON here
        {{{"grep", grep}, {"read_file", R"({"path":"shot.png"})"}, {"glob", glob}}, 1},
    };
    for (const Row& row : rows) {
        std::vector<request::ReplyToolCall> calls;
        for (const auto& [name, arguments] : row.calls) calls.push_back({"id", name, arguments});
        EXPECT_EQ(leading_run(t.app.turn, calls).size(), row.ahead) << row.calls[0].first;
    }

    // In the turn, the read after the write sees what was written.
    write(t.app.root / "a.txt", "alpha\n");
    t.app.allow_all();
    t.push_calls(rows[0].calls);
    t.push_text("Done.");
    MV_ASSERT_OK(t.run());
    const auto saved = t.saved_messages();
    ASSERT_EQ(TurnFixture::roles(saved),
              (std::vector<std::string>{"user", "assistant", "tool", "tool", "tool", "tool", "assistant"}));
    EXPECT_NE(saved[2]["content"].get<std::string>().find("a.txt"), std::string::npos);
    EXPECT_NE(saved[3]["content"].get<std::string>().find("alpha"), std::string::npos);
    EXPECT_NE(saved[5]["content"].get<std::string>().find("beta"), std::string::npos);
    EXPECT_EQ(saved[5]["content"].get<std::string>().find("alpha"), std::string::npos);
    EXPECT_TRUE(t.app.turn.results_ahead.empty());
}

TEST(TurnLoopLoop, AThousandReadsInOneReplyRunOnNoMoreWorkersThanCores) {
    TurnFixture t;
    for (int i = 0; i < 10; ++i) write(t.app.root / ("f" + std::to_string(i) + ".txt"), "file " + std::to_string(i));
    std::vector<std::pair<std::string, std::string>> calls;
    for (int i = 0; i < 1000; ++i)
        calls.emplace_back(i % 2 ? "read_file" : "grep",
                           i % 2 ? R"({"path":"f)" + std::to_string(i % 10) + R"(.txt"})"
                                 : R"({"pattern":"file )" + std::to_string(i % 10) + R"("})");
    t.push_calls(calls);
    t.push_text("Read them all.");

    std::atomic<bool> done{false};
    std::size_t most = 0;
    std::thread watcher([&] {
        while (!done.load()) {
            most = std::max(most, threads_named("agent-batch"));
            std::this_thread::yield();
        }
    });
    const Status ran = t.run();
    done = true;
    watcher.join();
    MV_ASSERT_OK(ran);
    EXPECT_LE(most, std::max(1u, std::thread::hardware_concurrency()));

    const auto saved = t.saved_messages();
    ASSERT_EQ(saved.size(), 1003u);
    for (int i = 0; i < 1000; ++i) {
        const Value& message = saved[2 + i];
        ASSERT_EQ(message["tool_call_id"], "c" + std::to_string(i));
        const std::string expected = "file " + std::to_string(i % 10);
        EXPECT_NE(message["content"].get<std::string>().find(expected), std::string::npos) << i;
    }
    EXPECT_TRUE(every_call_answered(saved));
}

TEST(TurnLoopLoop, ABatchGivesWhatTheCallsInOrderGiveAndACallNoWorkerRanHasNoResult) {
    const stdfs::path root = morvellan_test::test_dir() / "batch";
    for (int i = 0; i < 5; ++i) write(root / ("f" + std::to_string(i) + ".txt"), "line " + std::to_string(i));
    std::vector<request::ReplyToolCall> calls;
    for (int i = 0; i < 40; ++i) {
        calls.push_back(
            {"c" + std::to_string(i), i % 3 == 0 ? "read_file" : "glob",
             i % 3 == 0 ? R"({"path":"f)" + std::to_string(i % 7) + R"(.txt"})" : R"({"pattern":"*.txt"})"});
    }
    std::vector<AheadCall> ahead;
    for (const auto& call : calls) ahead.push_back({&call, json::parse(call.arguments).value()});
    for (const std::size_t workers : {std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
        const auto results = run_ahead(ahead, root, workers);
        ASSERT_EQ(results.size(), calls.size());
        for (std::size_t i = 0; i < calls.size(); ++i) {
            auto alone = tools::dispatch::run_tool(calls[i].name, ahead[i].arguments, root);
            ASSERT_TRUE(results[i]) << i;
            EXPECT_EQ(results[i]->error, !alone) << i;
            EXPECT_EQ(results[i]->text, alone ? *alone : alone.error()) << i;
        }
    }
    for (const auto& result : run_ahead(ahead, root, 0)) EXPECT_FALSE(result);
}

TEST(TurnLoopLoop, AProposedPlanEndsTheTurnAfterItsRound) {
    TurnFixture t;
    write(t.app.root / "a.txt", "alpha\n");
    t.push_calls({{"propose_plan", R"({"plan":"1. read\n2. fix"})"}, {"read_file", R"({"path":"a.txt"})"}});
    t.push_text("never asked");
    MV_ASSERT_OK(t.run());
    EXPECT_EQ(t.chat_bodies().size(), 1u);
    EXPECT_EQ(t.app.last("api.plan")["text"], "1. read\n2. fix");
    EXPECT_EQ(TurnFixture::roles(t.saved_messages()), (std::vector<std::string>{"user", "assistant", "tool", "tool"}));
}

TEST(TurnLoopInput, ASteerWhileTheModelAnswersIsOneMoreRequest) {
    TurnFixture t;
    std::atomic<int> requests{0};
    t.standin.on_request([&](const TurnFixture::Standin::Seen& seen) {
        if (seen.target.ends_with("/chat/completions") && requests++ == 0)
            t.app.turn.input->send(Value{{"type", "steer"}, {"text", "and the docs"}});
    });
    t.push_text("First answer.");
    t.push_text("Second answer.");
    MV_ASSERT_OK(t.run());
    const auto bodies = t.chat_bodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(last_message(bodies[1]), (Value{{"role", "user"}, {"content", "and the docs"}}));
    EXPECT_EQ(TurnFixture::roles(t.saved_messages()),
              (std::vector<std::string>{"user", "assistant", "user", "assistant"}));
    // Written once, after the first answer and before the second request's text.
    std::string text_before;
    int steered = 0;
    for (const auto& event : t.app.events()) {
        if (event["type"] == "api.text" && steered == 0) text_before += event.value("delta", "");
        steered += event["type"] == "api.steered";
    }
    EXPECT_EQ(steered, 1);
    EXPECT_EQ(text_before, "First answer.");
}

TEST(TurnLoopInput, ASteerDuringAnApprovalFollowsTheRound) {
    TurnFixture t;
    t.app.answer([&](const Value& event) -> std::optional<Value> {
        t.app.turn.input->send(Value{{"type", "steer"}, {"text", "use tabs"}, {"images", "none"}});
        return Value{{"type", "reply"}, {"id", event["id"]}, {"allow", true}};
    });
    t.push_calls({{"write_file", R"({"path":"b.txt","content":"x"})"}});
    t.push_text("Written.");
    MV_ASSERT_OK(t.run());
    EXPECT_EQ(morvellan_test::read_file(t.app.root / "b.txt"), "x");
    const auto bodies = t.chat_bodies();
    ASSERT_EQ(bodies.size(), 2u);
    const Value& sent = bodies[1]["messages"];
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[sent.size() - 2]["role"], "tool");
    EXPECT_EQ(last_message(bodies[1]), (Value{{"role", "user"}, {"content", "use tabs"}}));
    const auto types = t.loop_types();
    EXPECT_EQ(std::vector<std::string>(types.end() - 2, types.end()),
              (std::vector<std::string>{"api.tool_done", "api.steered"}));
}

TEST(TurnLoopInput, ACompactLineCompactsAndAsksAgain) {
    TurnFixture t;
    t.continue_session({Value{{"role", "user"}, {"content", "fix the parser"}},
                        Value{{"role", "assistant"}, {"content", std::string(3000, 'p')}}});
    std::atomic<int> requests{0};
    t.standin.on_request([&](const TurnFixture::Standin::Seen& seen) {
        if (seen.target.ends_with("/chat/completions") && requests++ == 0)
            t.app.turn.input->send(Value{{"type", "compact"}});
    });
    t.push_text("First answer.");
    t.push_text("The summary.");
    t.push_text("After the compaction.");
    MV_ASSERT_OK(t.run());
    EXPECT_EQ(t.chat_bodies().size(), 3u);
    const auto types = t.loop_types();
    const auto steered = std::find(types.begin(), types.end(), "api.steered");
    ASSERT_NE(steered, types.end());
    ASSERT_LT(steered + 2, types.end());
    EXPECT_EQ(steered[1], "api.compacting");
    EXPECT_EQ(steered[2], "api.compacted");
    EXPECT_EQ(t.saved_messages().back(), (Value{{"role", "assistant"}, {"content", "After the compaction."}}));
}

TEST(TurnLoopInput, ACompactWindowCountsOnlyAsAWholeNumber) {
    const std::vector<std::pair<Value, std::uint64_t>> rows = {{0, 0},      {-1, 0},      {5000.0, 0},
                                                               {"5000", 0}, {5000, 5000}, {Value(), 0}};
    for (const auto& [window, expected] : rows) {
        SCOPED_TRACE(json::write_text(window));
        TurnFixture t;
        t.app.turn.compact_window = 777;
        Value line{{"type", "compactWindow"}};
        if (!window.is_null()) line["window"] = window;
        t.app.turn.input->send(line);
        MV_ASSERT_OK(t.run());
        EXPECT_EQ(t.app.turn.compact_window, expected);
    }
}

TEST(TurnLoopInput, InputClosedDuringAnApprovalEndsTheTurnAfterTheRound) {
    TurnFixture t;
    write(t.app.root / "a.txt", "alpha\n");
    t.app.answer([&](const Value&) -> std::optional<Value> {
        t.app.turn.input->close();
        return std::nullopt;
    });
    t.push_calls({{"write_file", R"({"path":"b.txt","content":"x"})"},
                  {"read_file", R"({"path":"a.txt"})"},
                  {"write_file", R"({"path":"c.txt","content":"y"})"}});
    t.push_text("never asked");
    MV_ASSERT_OK(t.run());
    EXPECT_EQ(t.chat_bodies().size(), 1u);
    EXPECT_FALSE(stdfs::exists(t.app.root / "b.txt"));
    EXPECT_FALSE(stdfs::exists(t.app.root / "c.txt"));
    const auto saved = t.saved_messages();
    EXPECT_EQ(TurnFixture::roles(saved), (std::vector<std::string>{"user", "assistant", "tool", "tool", "tool"}));
    EXPECT_NE(saved[3]["content"].get<std::string>().find("alpha"), std::string::npos);
    EXPECT_TRUE(every_call_answered(saved));
}

// Nine earlier tool results of 200 bytes and one of exactly 94, oldest first.
std::vector<Value> long_results() {
    std::vector<Value> conversation = {Value{{"role", "user"}, {"content", "look"}}};
    Value calls = Value::array();
    for (int i = 0; i < 10; ++i)
        calls.push_back(Value{{"id", "t" + std::to_string(i)},
                              {"type", "function"},
                              {"function", {{"name", "read_file"}, {"arguments", "{}"}}}});
    conversation.push_back(Value{{"role", "assistant"}, {"content", ""}, {"tool_calls", calls}});
    conversation.push_back(Value{{"role", "tool"}, {"tool_call_id", "t0"}, {"content", std::string(94, 's')}});
    for (int i = 1; i < 10; ++i)
        conversation.push_back(Value{{"role", "tool"},
                                     {"tool_call_id", "t" + std::to_string(i)},
                                     {"content", std::string(200, static_cast<char>('a' + i))}});
    conversation.push_back(Value{{"role", "assistant"}, {"content", "Seen."}});
    return conversation;
}

// Which of the ten results a request carried replaced, oldest first.
std::string replaced(const Value& body) {
    std::string marks;
    for (const auto& message : body["messages"]) {
        if (message.value("role", "") != "tool") continue;
        marks += message["content"] == kRemovedOutput ? 'x' : '.';
    }
    return marks;
}

TEST(TurnLoopRecovery, OverflowsShortenOlderResultsThenCompactThenEndTheTurn) {
    TurnFixture t;
    t.continue_session(long_results());
    for (int i = 0; i < 4; ++i) t.push(TurnFixture::overflow());
    t.push_text("The summary.");
    t.push(TurnFixture::overflow());
    t.push_text("never asked");
    const Status ran = t.run();
    ASSERT_FALSE(ran);
    EXPECT_NE(ran.error().find("prompt is too long for the model"), std::string::npos) << ran.error();
    const auto bodies = t.chat_bodies();
    ASSERT_EQ(bodies.size(), 6u);
    // The 94-byte result is never replaced; each round keeps fewer of the newest whole.
    EXPECT_EQ(replaced(bodies[0]), "..........");
    EXPECT_EQ(replaced(bodies[1]), ".x........");
    EXPECT_EQ(replaced(bodies[2]), ".xxxxxxx..");
    EXPECT_EQ(replaced(bodies[3]), ".xxxxxxxxx");
    const auto types = t.loop_types();
    EXPECT_EQ(std::count(types.begin(), types.end(), "api.compacting"), 1);
    EXPECT_EQ(std::count(types.begin(), types.end(), "api.compacted"), 1);
    // Saved before every request sent again: the file holds what the last one carried.
    EXPECT_TRUE(every_call_answered(t.saved_messages()));
}

TEST(TurnLoopRecovery, RefusedImagesAreRemovedAndSentAgainOnce) {
    const std::string png = "iVBORw0KGgo=";
    for (const bool refused_twice : {false, true}) {
        SCOPED_TRACE(refused_twice ? "refused twice" : "refused once");
        TurnFixture t;
        t.app.turn.request.images = {{.mediaType = "image/png", .data = png}};
        const auto refusal = TurnFixture::Answer::json(
            400, {{"error", {{"message", "This model does not support image input"}, {"type", "x"}}}});
        t.push(refusal);
        if (refused_twice) t.push(refusal);
        t.push_text("I cannot see it.");
        const Status ran = t.run();
        const auto bodies = t.chat_bodies();
        ASSERT_EQ(bodies.size(), 2u);
        EXPECT_NE(json::write_text(bodies[0]).find("image_url"), std::string::npos);
        EXPECT_EQ(json::write_text(bodies[1]).find("image_url"), std::string::npos);
        EXPECT_NE(json::write_text(bodies[1]).find("which Acme cannot read"), std::string::npos);
        if (refused_twice) {
            ASSERT_FALSE(ran);
            EXPECT_NE(ran.error().find("does not support image input"), std::string::npos);
        } else {
            MV_EXPECT_OK(ran);
        }
        EXPECT_EQ(json::write_text(Value(t.saved_messages())).find("image_url"), std::string::npos);
    }
}

TEST(TurnLoopRace, BatchesAndSteerLinesAtRandomMoments) {
    for (int run = 0; run < 4; ++run) {
        SCOPED_TRACE(run);
        TurnFixture t;
        for (int i = 0; i < 6; ++i) write(t.app.root / ("f" + std::to_string(i) + ".txt"), "file");
        for (int round = 0; round < 6; ++round) {
            std::vector<std::pair<std::string, std::string>> calls;
            for (int i = 0; i < 8; ++i)
                calls.emplace_back(
                    i % 2 ? "glob" : "read_file",
                    i % 2 ? R"({"pattern":"*.txt"})" : R"({"path":"f)" + std::to_string(i % 6) + R"(.txt"})");
            t.push_calls(calls, "r" + std::to_string(round) + "-");
        }
        std::atomic<bool> done{false};
        std::thread steering([&, seed = run] {
            std::mt19937 random(static_cast<unsigned>(seed));
            for (int i = 0; i < 10 && !done.load(); ++i) {
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
                t.app.turn.input->send(Value{{"type", "steer"}, {"text", "steer " + std::to_string(i)}});
            }
        });
        const Status ran = t.run();
        done = true;
        steering.join();
        MV_ASSERT_OK(ran);
        const auto saved = t.saved_messages();
        EXPECT_TRUE(every_call_answered(saved));
        // The steers that were taken came in the order they were sent.
        int last = -1;
        for (const auto& message : saved) {
            const std::string content =
                message.value("content", Value("")).is_string() ? message["content"].get<std::string>() : std::string();
            if (message.value("role", "") != "user" || !content.starts_with("steer ")) continue;
            const int index = std::stoi(content.substr(6));
            EXPECT_GT(index, last);
            last = index;
        }
    }
}

}  // namespace
}  // namespace morvellan_server::harness::agent::turn
