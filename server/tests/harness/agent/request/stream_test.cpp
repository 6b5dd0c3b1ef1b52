#include "harness/agent/request/stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "harness/agent/request/get_json.h"
#include "harness/agent/request/stream_fixture.h"
#include "support/result_assert.h"

namespace morvellan_server::harness::agent::request {
namespace {

using namespace std::chrono_literals;
using morvellan_test::Answer;
using morvellan_test::Standin;
using morvellan_test::StreamFixture;
using morvellan_test::threads_named;

json::Value value(std::string_view text) { return json::parse(text).value(); }

std::string content_chunk(std::string_view fragment) {
    json::Value chunk = value(R"({"choices":[{"index":0,"delta":{}}]})");
    chunk["choices"][0]["delta"]["content"] = std::string(fragment);
    return Standin::data(chunk);
}

const ModelReply& reply_of(const ReplyOrError& result) {
    if (const auto* error = std::get_if<RequestError>(&result)) ADD_FAILURE() << "failed: " << error->message;
    static const ModelReply none;
    const auto* reply = std::get_if<ModelReply>(&result);
    return reply != nullptr ? *reply : none;
}

RequestError error_of(const ReplyOrError& result) {
    if (const auto* error = std::get_if<RequestError>(&result)) return *error;
    ADD_FAILURE() << "a reply came: " << std::get<ModelReply>(result).content;
    return {};
}

TEST(ChatStream, DeltasComeAsEventsInOrderAndTheUsageIsReported) {
    StreamFixture f;
    f.push_stream(Standin::text_stream({"Hel", "lo", " é"}));
    const ModelReply reply = reply_of(f.run());
    EXPECT_EQ(reply.content, "Hello é");
    EXPECT_EQ(reply.usage_total, 27u);
    EXPECT_TRUE(reply.tool_calls.empty());
    const auto events = f.events.events();
    ASSERT_EQ(events.size(), 4u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(events[i]["type"], "api.text");
    EXPECT_EQ(f.events.joined("api.text"), "Hello é");
    EXPECT_EQ(events[3]["type"], "api.usage");
    EXPECT_EQ(events[3]["input"], 15);
    EXPECT_EQ(events[3]["cacheRead"], 5);

    // What went out: the body of the request, the path, the one Content-Type.
    const auto seen = f.standin.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/v1/chat/completions");
    EXPECT_EQ(seen[0].header_count("Content-Type"), 1u);
    EXPECT_EQ(seen[0].body,
              R"({"model":"m","messages":[{"content":"sys","role":"system"},{"content":"hi","role":"user"}],)"
              R"("stream":true,"stream_options":{"include_usage":true}})");
}

TEST(ChatStream, CarriageReturnsCommentsEventNamesAndNoDone) {
    StreamFixture f;
    f.push_stream({
        ": keep-alive\r\n\r\n",
        "event: completion\r\n" + content_chunk("one").substr(0, content_chunk("one").size() - 2) + "\r\n\r\n",
        "retry: 100\n" + content_chunk(" two"),
        "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\r\n",  // then the body just ends
    });
    const ModelReply reply = reply_of(f.run());
    EXPECT_EQ(reply.content, "one two");
    EXPECT_EQ(reply.usage_total, 0u);
    EXPECT_TRUE(f.events.of_type("api.usage").empty());
}

TEST(ChatStream, ALineSplitOverWritesWithPausesAndInsideACharacter) {
    StreamFixture f;
    std::string line = content_chunk("naïve ünïcödé");
    const std::size_t inside = line.find("ï") + 1;  // between the two bytes of "ï"
    Answer answer =
        Answer::stream({line.substr(0, 7), line.substr(7, inside - 7), line.substr(inside), Standin::done()});
    answer.chunk_gap = 30ms;
    f.push(answer);
    // The same bytes cut into writes of 3 bytes, so every line ends in another write.
    std::string all;
    for (const auto& e : Standin::text_stream({"ab", "ç", "d"})) all += e;
    f.push_stream(Standin::split_writes(all, 3));
    EXPECT_EQ(reply_of(f.run()).content, "naïve ünïcödé");
    EXPECT_EQ(reply_of(f.run()).content, "abçd");
}

// Lines travel in batches: one write far larger than a batch holds every fragment in order, the
// end of the stream in the middle of a batch ends it there, and bad bytes after good lines in the
// same read still let the good ones through first.
TEST(ChatStream, ManyLinesInOneReadComeInOrderAndTheEndStopsMidBatch) {
    StreamFixture f;
    std::string all, expected;
    std::vector<std::string> fragments;
    for (int i = 0; i < 5'000; ++i) fragments.push_back("fragment " + std::to_string(i) + std::string(40, '.') + " ");
    for (const auto& p : fragments) expected += p;
    for (const auto& e : Standin::text_stream(fragments)) all += e;
    all += content_chunk("after the end");
    f.push_stream({all});
    EXPECT_EQ(reply_of(f.run()).content, expected);
    EXPECT_EQ(f.events.joined("api.text"), expected);

    f.events.clear();
    f.push_stream({content_chunk("one") + content_chunk("two") + "data: \xff\n\n" + content_chunk("never")});
    EXPECT_EQ(error_of(f.run()).message, "The reply from Acme broke off: the reply is not UTF-8 text");
    EXPECT_EQ(f.events.joined("api.text"), "onetwo");
}

TEST(ChatStream, BytesThatAreNotUtf8BreakTheStreamOff) {
    StreamFixture f;
    f.push_stream(
        {content_chunk("shown"), "data: {\"choices\":[{\"delta\":{\"content\":\"\xff\xfe\"}}]}\n\n", Standin::done()});
    const RequestError error = error_of(f.run());
    EXPECT_EQ(error.kind, RequestErrorKind::Failed);
    EXPECT_EQ(error.message, "The reply from Acme broke off: the reply is not UTF-8 text");
    EXPECT_TRUE(f.events.of_type("api.retry").empty());
    EXPECT_EQ(f.events.joined("api.text"), "shown");
}

TEST(ChatStream, ALineOverTheCapBreaksTheStreamOff) {
    StreamFixture f;
    // The cap as it stands, 64 MiB: the stand-in streams the long line without holding it.
    Answer answer = Answer::stream({content_chunk("first"), "data: {\"choices\":[{\"delta\":{\"content\":\""});
    answer.filler = (std::size_t{64} << 20) + 10;
    f.push(answer);
    const RequestError error = error_of(f.run());
    EXPECT_EQ(error.kind, RequestErrorKind::Failed);
    EXPECT_EQ(error.message, "The reply from Acme broke off: A line of the response is longer than 67108864 bytes");
}

// Tool calls through the whole path: fragments cut across chunks and across writes.
TEST(ChatStreamToolCalls, ThroughTheServiceArgumentsCutAcrossChunksAndWrites) {
    StreamFixture f;
    std::string all;
    for (const auto& e : Standin::tool_call_stream({
             value(
                 R"({"index":0,"id":"call_a","type":"function","function":{"name":"read_file","arguments":"{\"pa"}})"),
             value(R"({"index":1,"id":"call_b","type":"function","function":{"name":"grep","arguments":""}})"),
             value(R"({"index":0,"function":{"arguments":"th\":\"ü"}})"),
             value(R"({"index":1,"function":{"arguments":"{}"}})"),
             value(R"({"index":0,"function":{"arguments":".txt\"}"}})"),
         }))
        all += e;
    f.push_stream(Standin::split_writes(all, 5));
    const ModelReply reply = reply_of(f.run());
    EXPECT_EQ(reply.tool_calls,
              (std::vector<ReplyToolCall>{{"call_a", "read_file", R"({"path":"ü.txt"})"}, {"call_b", "grep", "{}"}}));
    EXPECT_TRUE(f.events.of_type("api.text").empty());
}

TEST(ChatStreamToolCalls, AHugeIndexFailsTheAttemptAndIsRetried) {
    StreamFixture f;
    for (int i = 0; i < 6; ++i)
        f.push_stream(Standin::tool_call_stream({value(R"({"index":1000000,"id":"c","function":{"name":"x"}})")}));
    const RequestError error = error_of(f.run());
    EXPECT_EQ(error.kind, RequestErrorKind::Failed);
    EXPECT_EQ(error.message, "Acme sent a tool call numbered 1000000; at most 1024 are taken");
    EXPECT_EQ(f.events.of_type("api.retry").size(), 5u);
}

TEST(ChatStreamFailures, SixBusyAnswersGiveFiveRetriesWithGrowingWaits) {
    StreamFixture f;
    for (int i = 1; i <= 6; ++i) f.push(Answer::json(503, {{"error", {{"message", "busy " + std::to_string(i)}}}}));
    const RequestError error = error_of(f.run());
    EXPECT_EQ(error.kind, RequestErrorKind::Failed);
    EXPECT_EQ(error.message, "busy 6 (503).");
    const auto retries = f.events.of_type("api.retry");
    ASSERT_EQ(retries.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(json::write_text(retries[i]), R"({"attempt":)" + std::to_string(i + 1) +
                                                    R"(,"max":5,"reason":"busy )" + std::to_string(i + 1) +
                                                    R"( (503).","type":"api.retry"})");
    }
    const auto waits = f.waits();
    ASSERT_EQ(waits.size(), 5u);
    const long long base[] = {2000, 4000, 8000, 16000, 30000};
    for (int i = 0; i < 5; ++i) {
        EXPECT_GE(waits[i].count(), base[i]);
        EXPECT_LE(waits[i].count(), base[i] + 999);
    }
    EXPECT_EQ(f.standin.seen().size(), 6u);
}

TEST(ChatStreamFailures, RetryAfterSetsTheWait) {
    char date[64];
    const std::time_t ahead = std::time(nullptr) + 10;
    std::tm parts{};
    gmtime_r(&ahead, &parts);
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    struct Case {
        std::string header;
        long long least, most;
    };
    const Case cases[] = {
        {"7", 7000, 7999},    {"120", 60000, 60999},
        {date, 8000, 10999},  {"7\xC3\xA9", 2000, 2999},  // not ASCII: no header, the first attempt's own wait
        {"soon", 2000, 2999},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        StreamFixture f;
        Answer busy = Answer::json(429, {{"error", {{"message", "slow down"}}}});
        busy.headers.push_back({"Retry-After", c.header});
        f.push(busy);
        f.push_stream(Standin::text_stream({"ok"}));
        EXPECT_EQ(reply_of(f.run()).content, "ok");
        const auto waits = f.waits();
        ASSERT_EQ(waits.size(), 1u);
        EXPECT_GE(waits[0].count(), c.least);
        EXPECT_LE(waits[0].count(), c.most);
    }
}

TEST(ChatStreamFailures, StatusClasses) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        bool stored_image;
        RequestErrorKind kind;
        std::size_t requests;  // 2: retried once, then answered
        std::string message;
    };
    const std::string overflow = R"({"error":{"message":"This model's MAXIMUM CONTEXT length is 8192 tokens"}})";
    const std::string images = R"({"error":{"message":"Image input is not supported"}})";
    const Case cases[] = {
        {"413 whatever its body", 413, "", false, RequestErrorKind::ContextOverflow, 1, "The provider answered 413."},
        {"400 overflow in capitals", 400, overflow, false, RequestErrorKind::ContextOverflow, 1,
         "This model's MAXIMUM CONTEXT length is 8192 tokens (400)."},
        {"422 overflow", 422, "prompt is TOO LONG", false, RequestErrorKind::ContextOverflow, 1,
         "prompt is TOO LONG (422)."},
        {"500 overflow is retried", 500, overflow, false, RequestErrorKind::Failed, 2, ""},
        {"400 images with a stored image", 400, images, true, RequestErrorKind::ImagesRefused, 1,
         "Image input is not supported (400)."},
        {"415 multimodal with a stored image", 415, "no MULTIMODAL here", true, RequestErrorKind::ImagesRefused, 1,
         "no MULTIMODAL here (415)."},
        {"400 images without one", 400, images, false, RequestErrorKind::Failed, 1,
         "Image input is not supported (400)."},
        {"401 with the hint", 401, R"({"error":{"message":"bad key"}})", false, RequestErrorKind::Failed, 1,
         "bad key (401). Check the API key in Settings → API Providers."},
        {"404 empty", 404, "", false, RequestErrorKind::Failed, 1,
         "The provider answered 404. Check the base URL and the model id."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamFixture f;
        if (c.stored_image) {
            f.turn.request.imagesOk = false;  // the sent copy has notes; the stored one decides
            f.turn.conversation.push_back(value(
                R"({"role":"user","content":[{"type":"text","text":"see"},{"type":"image_url","image_url":{"url":"data:image/png;base64,AA=="}}]})"));
        }
        f.push(Answer::text(c.status, c.body, "application/json"));
        f.push_stream(Standin::text_stream({"after"}));
        const ReplyOrError result = f.run();
        EXPECT_EQ(f.standin.seen().size(), c.requests);
        if (c.requests == 2) {
            EXPECT_EQ(reply_of(result).content, "after");
            continue;
        }
        const RequestError error = error_of(result);
        EXPECT_EQ(error.kind, c.kind);
        EXPECT_EQ(error.message, c.message);
        EXPECT_TRUE(f.events.of_type("api.retry").empty());
    }
}

TEST(ChatStreamFailures, AnErrorChunkAfterText) {
    StreamFixture f;
    f.push_stream({content_chunk("partial"), R"(data: {"error":{"message":"Exceeded the CONTEXT WINDOW"}})"
                                             "\n\n"});
    EXPECT_EQ(error_of(f.run()).kind, RequestErrorKind::ContextOverflow);

    StreamFixture g;
    g.push_stream({content_chunk("partial"), R"(data: {"error":{"message":"internal"}})"
                                             "\n\n"});
    const RequestError error = error_of(g.run());
    EXPECT_EQ(error.kind, RequestErrorKind::Failed);
    EXPECT_EQ(error.message, "internal");
    EXPECT_TRUE(g.events.of_type("api.retry").empty());
}

TEST(ChatStreamFailures, ABreakBeforeTextIsRetriedAfterTextFinalUnlessQuiet) {
    const auto broken = [](std::vector<std::string> events) {
        Answer answer = Answer::stream(std::move(events));
        answer.break_off = true;
        return answer;
    };
    {
        StreamFixture f;
        f.push(broken({Standin::data(value(R"({"choices":[{"delta":{"role":"assistant","content":""}}]})"))}));
        f.push_stream(Standin::text_stream({"second"}));
        EXPECT_EQ(reply_of(f.run()).content, "second");
        const auto retries = f.events.of_type("api.retry");
        ASSERT_EQ(retries.size(), 1u);
        EXPECT_TRUE(retries[0]["reason"].get<std::string>().starts_with("The reply from Acme broke off: "))
            << retries[0];
    }
    {
        StreamFixture f;
        f.push(broken({content_chunk("shown")}));
        f.push_stream(Standin::text_stream({"never"}));
        const RequestError error = error_of(f.run());
        EXPECT_EQ(error.kind, RequestErrorKind::Failed);
        EXPECT_TRUE(error.message.starts_with("The reply from Acme broke off: ")) << error.message;
        EXPECT_EQ(f.standin.seen().size(), 1u);
    }
    {
        StreamFixture f;
        f.turn.quiet = true;
        f.push(broken({content_chunk("hidden")}));
        f.push_stream(Standin::text_stream({"summary"}));
        EXPECT_EQ(reply_of(f.run()).content, "summary");
        EXPECT_EQ(f.events.of_type("api.retry").size(), 1u);
        EXPECT_TRUE(f.events.of_type("api.text").empty());
        EXPECT_EQ(f.events.of_type("api.usage").size(), 1u);  // quiet does not hide the usage
    }
}

TEST(ChatStreamFailures, AStallPastTheIdleLimitEndsTheAttemptWithNoThreadLeft) {
    StreamFixture f(1s);
    Answer stalled = Answer::stream({content_chunk("so far")});
    stalled.stall_after = 1;
    f.push(stalled);
    const RequestError error = error_of(f.run());
    EXPECT_EQ(error.kind, RequestErrorKind::Failed);
    EXPECT_EQ(error.message, "Acme stopped sending its reply for 1 s, so the turn was stopped");
    EXPECT_EQ(threads_named("chat-stream"), 0u);
    // The client is free again for the next request.
    f.push_stream(Standin::text_stream({"next"}));
    EXPECT_EQ(reply_of(f.run()).content, "next");
}

TEST(ChatStreamFailures, EmptyRepliesAreRetriedAndTheSixthIsReturned) {
    StreamFixture f;
    for (int i = 0; i < 6; ++i) f.push_stream(Standin::text_stream({"  ", "\n"}));
    const ModelReply reply = reply_of(f.run());
    EXPECT_EQ(reply.content, "  \n");
    const auto retries = f.events.of_type("api.retry");
    ASSERT_EQ(retries.size(), 5u);
    EXPECT_EQ(retries[0]["reason"], "Acme sent an empty reply");
    // Every ended stream reported its usage, the retried ones too.
    EXPECT_EQ(f.events.of_type("api.usage").size(), 6u);
}

TEST(ChatStreamFailures, AServiceThatIsNotThereIsRetriedThenFails) {
    StreamFixture f;
    f.turn.request.baseUrl = "http://127.0.0.1:1/v1";
    const RequestError error = error_of(f.run());
    EXPECT_EQ(error.kind, RequestErrorKind::Failed);
    EXPECT_TRUE(error.message.starts_with("Could not reach Acme: ")) << error.message;
    EXPECT_EQ(f.events.of_type("api.retry").size(), 5u);
}

TEST(ChatStreamGetJson, TheBodyAsJsonOnlyFromA2xxAnswer) {
    StreamFixture f;
    f.turn.request.apiKey = "k";
    f.turn.request.headers = {{"X-Extra", "e"}};
    f.turn.request.baseUrl = "https://openrouter.ai/api/v1";  // no session header for a GET all the same
    const std::string url = f.standin.base_url() + "/models";
    f.standin.push(Standin::Route::Models, Answer::json(200, value(R"({"data":[{"id":"a"}]})")));
    f.standin.push(Standin::Route::Models, Answer::text(200, "not json"));
    f.standin.push(Standin::Route::Models, Answer::json(404, value(R"({"data":[]})")));
    EXPECT_EQ(get_json(f.turn, url), value(R"({"data":[{"id":"a"}]})"));
    EXPECT_EQ(get_json(f.turn, url), std::nullopt);
    EXPECT_EQ(get_json(f.turn, url), std::nullopt);
    EXPECT_EQ(get_json(f.turn, "http://127.0.0.1:1/models"), std::nullopt);
    const auto seen = f.standin.seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer k");
    EXPECT_EQ(seen[0].header("X-Extra"), "e");
    EXPECT_EQ(seen[0].header_count("Content-Type"), 0u);
    EXPECT_EQ(seen[0].header_count("x-session-id"), 0u);
}

TEST(ChatStreamGetJson, AHeldAnswerEndsAtTheLimit) {
    auto values = limits();
    values.get_json_limit = 300ms;
    ScopedLimits shorter(values);
    StreamFixture f;
    Answer held;
    held.hold = true;
    f.standin.push(Standin::Route::Models, held);
    EXPECT_EQ(get_json(f.turn, f.standin.base_url() + "/models"), std::nullopt);
}

// The loop stops listening while the reader waits on a full channel: the close wakes it, and the
// attempt ends with the reader joined.
TEST(ChatStreamThreads, AReaderBlockedOnAFullChannelEndsWithTheAttempt) {
    StreamFixture f;
    std::vector<std::string> events{content_chunk("shown"), R"(data: {"error":{"message":"stop here"}})"
                                                            "\n\n"};
    for (int i = 0; i < 20'000; ++i) events.push_back(content_chunk("never read"));
    f.push_stream(std::move(events));
    EXPECT_EQ(error_of(f.run()).message, "stop here");
    EXPECT_EQ(threads_named("chat-stream"), 0u);
    EXPECT_EQ(f.events.joined("api.text"), "shown");
}

// Streams the stand-in cuts at random places, many times over: every attempt ends, with a reply
// or one of the stream's texts, and leaves no reader behind.
TEST(ChatStreamThreads, StreamsCutAtRandomMoments) {
    std::string all, full;
    std::vector<std::string> fragments;
    for (int i = 0; i < 200; ++i) fragments.push_back("word" + std::to_string(i) + " ");
    for (const auto& p : fragments) full += p;
    for (const auto& e : Standin::text_stream(fragments)) all += e;
    std::mt19937 random(12345);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        StreamFixture f;
        const std::size_t cut = std::uniform_int_distribution<std::size_t>(0, all.size())(random);
        Answer answer = Answer::stream(Standin::split_writes(all.substr(0, cut), 1 + round % 7));
        answer.break_off = cut < all.size();
        f.push(answer);
        f.push_stream(Standin::text_stream({"whole"}));
        const ReplyOrError result = f.run();
        if (const auto* error = std::get_if<RequestError>(&result)) {
            EXPECT_TRUE(error->message.starts_with("The reply from Acme broke off: ")) << error->message;
        } else {
            const std::string& content = std::get<ModelReply>(result).content;
            // Nothing shown before the cut: the next attempt's; a cut after "[DONE]": the whole reply.
            EXPECT_TRUE(content == "whole" || content == full) << content;
        }
        EXPECT_EQ(threads_named("chat-stream"), 0u);
    }
}

}  // namespace
}  // namespace morvellan_server::harness::agent::request
