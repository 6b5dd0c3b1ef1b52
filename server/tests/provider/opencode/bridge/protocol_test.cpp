// The bridge's own lines, its HTTP bodies and the reading of answers, without a server process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "json/value.h"
#include "provider/opencode/bridge.h"
#include "provider/opencode/bridge/event_file.h"
#include "support/result_assert.h"
#include "support/test_dir.h"
#include "system/helpers.h"
#include "system/process/fd.h"

namespace morvellan_server::provider::opencode::bridge {
namespace {

namespace http = system::http;

using morvellan_test::EventFile;

TEST(OpenCodeBridgeProtocol, InputLinesKeepTheirOrderAndBufferedLinesAreNotLost) {
    auto pipe = system::process::make_pipe();
    ASSERT_TRUE(pipe);
    // The request and three more lines arrive in one write, as the application may send them.
    const std::string text = std::string("{\"bin\":1}\n") + "{\"type\":\"steer\"}\r\n" + "not json\n" +
                             std::string(20000, 'x') + "\n\n" + "last without newline";
    std::thread writer([&] {
        (void)system::process::write_all(pipe->write, text);
        pipe->write.reset();
    });
    LineReader reader(pipe->read.get());
    EXPECT_EQ(reader.read_line(), "{\"bin\":1}");
    auto channel = std::make_shared<Channel>();
    read_input(reader, channel);
    writer.join();
    std::vector<std::string> lines;
    std::deque<BridgeMessage> items;
    channel->try_receive_all(items);
    for (auto& item : items) lines.push_back(std::get<Input>(item).line);
    EXPECT_EQ(lines, (std::vector<std::string>{"{\"type\":\"steer\"}", "not json", std::string(20000, 'x'), "",
                                               "last without newline"}));
    EXPECT_EQ(reader.read_line(), std::nullopt);

    // A closed channel stops the reader at the next line.
    auto closed = std::make_shared<Channel>();
    closed->close();
    auto again = system::process::make_pipe();
    ASSERT_TRUE(again);
    (void)system::process::write_all(again->write, "a\nb\n");
    LineReader second(again->read.get());
    read_input(second, closed);
    EXPECT_EQ(second.read_line(), "b");
}

TEST(OpenCodeBridgeProtocol, TwoThreadsEmittingNeverMixALine) {
    EventFile file;
    constexpr int kLines = 10000;
    const auto emitter = [](const std::string& who) {
        for (int i = 0; i < kLines; ++i)
            emit({{"type", "t"}, {"who", who}, {"n", i}, {"pad", std::string(static_cast<std::size_t>(i % 700), 'p')}});
    };
    std::thread a(emitter, "a");
    std::thread b(emitter, "b");
    a.join();
    b.join();
    const auto lines = file.lines();
    ASSERT_EQ(lines.size(), 2u * kLines);
    int next_a = 0;
    int next_b = 0;
    for (const std::string& line : lines) {
        auto event = json::parse(line);
        ASSERT_TRUE(event) << line.substr(0, 200);
        // Compact, members in name order.
        ASSERT_TRUE(line.starts_with("{\"n\":")) << line.substr(0, 200);
        int& next = (*event)["who"] == "a" ? next_a : next_b;
        EXPECT_EQ((*event)["n"], next++);
    }
    EXPECT_EQ(next_a, kLines);
    EXPECT_EQ(next_b, kLines);
}

TEST(OpenCodeBridgeProtocol, BodiesAndSegments) {
    EXPECT_EQ(path_segment("ses_1"), "ses_1");
    EXPECT_EQ(path_segment("a%2Fb"), "a%252Fb");
    EXPECT_EQ(path_segment("../x"), "%2E%2E%2Fx");
    EXPECT_EQ(path_segment(".."), "%2E%2E");
    EXPECT_EQ(path_segment("a b?#\xff"), "a%20b%3F%23%FF");

    EXPECT_EQ(json::write_text(prompt_body("look", {"/p/a b#1.png", "/p/caf\xC3\xA9.png", "rel/x.png", "/", "/p/..",
                                                    "/p/dir/", "/p/x/.", "/p/\xff.png"})),
              R"({"delivery":"steer","files":[{"name":"a b#1.png","uri":"file:///p/a%20b%231.png"},)"
              R"({"name":"café.png","uri":"file:///p/caf%C3%A9.png"},{"name":"x.png","uri":"file://rel/x.png"},)"
              R"({"name":null,"uri":"file:///"},{"name":null,"uri":"file:///p/.."},)"
              R"({"name":"dir","uri":"file:///p/dir/"},{"name":"x","uri":"file:///p/x/."},)"
              R"({"name":"�.png","uri":"file:///p/%FF.png"}],"text":"look"})");
    EXPECT_EQ(json::write_text(prompt_body("", {})), R"({"delivery":"steer","files":[],"text":""})");

    const auto model = [](std::optional<std::string> m, std::optional<std::string> effort) {
        Request r;
        r.model = std::move(m);
        r.effort = std::move(effort);
        auto object = model_object(r);
        return object ? json::write_text(*object) : "none";
    };
    EXPECT_EQ(model("anthropic/claude", std::nullopt), R"({"id":"claude","providerID":"anthropic"})");
    EXPECT_EQ(model("openrouter/meta/llama", "high"),
              R"({"id":"meta/llama","providerID":"openrouter","variant":"high"})");
    EXPECT_EQ(model("p/", ""), R"({"id":"","providerID":"p","variant":""})");
    EXPECT_EQ(model("no-slash", "high"), "none");
    EXPECT_EQ(model(std::nullopt, "high"), "none");
}

TEST(OpenCodeBridgeProtocol, ReadingAnswers) {
    const auto read = [](Result<http::Answer> outcome) {
        auto r = read_answer("/api/x", outcome);
        return r ? "ok " + json::write_text(*r) : "err " + r.error();
    };
    const auto answer = [](int status, std::string body) {
        return Result<http::Answer>(http::Answer{.status = status, .body = {std::move(body)}});
    };
    EXPECT_EQ(read(fail("Couldn't connect to server")),
              "err OpenCode request /api/x failed: Couldn't connect to server");
    EXPECT_EQ(read(answer(404, R"({"_tag":"SessionNotFoundError","message":"Session not found: s"})")),
              "err OpenCode refused /api/x (404): Session not found: s");
    EXPECT_EQ(read(answer(500, "boom\n")), "err OpenCode refused /api/x (500): boom\n");
    EXPECT_EQ(read(answer(400, R"({"message":5})")), R"(err OpenCode refused /api/x (400): {"message":5})");
    EXPECT_EQ(read(answer(401, "")), "err OpenCode refused /api/x (401): ");
    EXPECT_EQ(read(answer(302, "")), "err OpenCode refused /api/x (302): ");
    EXPECT_EQ(read(answer(200, "")), "ok null");
    EXPECT_EQ(read(answer(204, "")), "ok null");
    EXPECT_EQ(read(answer(200, R"({"data":{"id":"s"}})")), R"(ok {"data":{"id":"s"}})");
    EXPECT_EQ(read(answer(200, "<!doctype html><html></html>")),
              "err OpenCode refused /api/x (200): the answer is not JSON");
}

}  // namespace
}  // namespace morvellan_server::provider::opencode::bridge
