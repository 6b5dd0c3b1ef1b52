#include "provider/mcp/pool/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "json/value.h"
#include "provider/mcp/pool/entry.h"
#include "provider/mcp/standin_server.h"
#include "provider/mcp/stdio/stdio.h"
#include "support/log_capture.h"
#include "support/result_assert.h"
#include "support/test_dir.h"
#include "system/helpers.h"

namespace morvellan_server::provider::mcp::pool {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using morvellan_test::read_file;
using morvellan_test::standin_server;

const CancelCheck kNever;

// Each received line of the stand-in, once at least `count` lines hold `needle`.
std::string wait_for_log(const fs::path& log, const std::string& needle, std::size_t count = 1) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        const std::string text = read_file(log);
        std::size_t seen = 0;
        for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++seen;
        if (seen >= count || std::chrono::steady_clock::now() >= deadline) return text;
        std::this_thread::sleep_for(10ms);
    }
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t seen = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++seen;
    return seen;
}

class McpClientStandIn : public ::testing::Test {
protected:
    fs::path log = morvellan_test::test_dir() / "received.log";

    std::unique_ptr<McpClient> start(const std::string& mode) {
        auto client = connect(standin_server(mode, log), std::make_shared<NotificationSubscribers>());
        EXPECT_TRUE(client) << client.error();
        return client ? std::move(*client) : nullptr;
    }
    Result<json::Value> call(McpClient& client, const std::string& tool, std::chrono::nanoseconds limit = 30s,
                             const CancelCheck& cancelled = kNever) {
        return request(client, "tools/call", {{"name", tool}}, limit, cancelled);
    }
};

TEST_F(McpClientStandIn, HandshakeIdsAndPagesOfTools) {
    auto client = start("pages");
    ASSERT_TRUE(client);
    const std::string text = read_file(log);
    EXPECT_EQ(
        text,
        R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"Morvellan","version":"26.11.10"},"protocolVersion":"2025-06-18"}})"
        "\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
        "\n"
        R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})"
        "\n"
        R"({"id":3,"jsonrpc":"2.0","method":"tools/list","params":{"cursor":""}})"
        "\n"
        R"({"id":4,"jsonrpc":"2.0","method":"tools/list","params":{"cursor":"c2"}})"
        "\n");
    ASSERT_EQ(client->tools.size(), 2u);
    EXPECT_EQ(client->tools[0].name, "p1");
    EXPECT_EQ(json::write_text(client->tools[0].input_schema),
              R"({"properties":{"a":{"$schema":"k"}},"type":"object"})");
    EXPECT_EQ(client->tools[1].name, "last");
    EXPECT_EQ(client->tools[1].description, "");
    EXPECT_EQ(json::write_text(client->tools[1].input_schema), R"({"properties":{},"type":"object"})");
    EXPECT_FALSE(client->tools[1].read_only);
    EXPECT_EQ(json::write_text(client->initialize_result), R"({"capabilities":{},"protocolVersion":"2025-06-18"})");
    // Later requests go on counting; null params send none.
    EXPECT_EQ(json::write_text(*request(*client, "tools/call", nullptr, 30s, kNever)), "{}");
    EXPECT_EQ(count_of(read_file(log), R"({"id":5,"jsonrpc":"2.0","method":"tools/call"})"), 1u);
}

TEST_F(McpClientStandIn, TheServersOwnRequestsAreAnswered) {
    auto subscribers = std::make_shared<NotificationSubscribers>();
    auto notes = std::make_shared<NotificationChannel>();
    subscribe(*subscribers, notes);
    auto client = connect(standin_server("asks", log), subscribers);
    ASSERT_TRUE(client) << client.error();
    json::Value note;
    ASSERT_TRUE(notes->receive_until(note, std::chrono::steady_clock::now() + 30s));
    EXPECT_EQ(json::write_text(note),
              R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info"}})");
    const std::string text = wait_for_log(log, "Not supported", 2);
    EXPECT_EQ(count_of(text, R"({"id":"p-1","jsonrpc":"2.0","result":{}})"), 1u) << text;
    EXPECT_EQ(count_of(text, R"({"error":{"code":-32601,"message":"Not supported"},"id":7,"jsonrpc":"2.0"})"), 1u);
    EXPECT_EQ(count_of(text, R"({"error":{"code":-32601,"message":"Not supported"},"id":8,"jsonrpc":"2.0"})"), 1u);
    // The notification came after the rest, so every reply was written before this request.
    ASSERT_TRUE(request(**client, "tools/call", {{"name", "echo"}}, 30s, kNever));
    const std::string all = read_file(log);
    EXPECT_EQ(count_of(all, R"({"error":{"code":-32601,"message":"Not supported"},"id":null,"jsonrpc":"2.0"})"), 1u);
    EXPECT_EQ(count_of(all, R"("id":9)"), 0u);
}

TEST_F(McpClientStandIn, WhatAnAnswerGives) {
    auto client = start("plain");
    ASSERT_TRUE(client);
    EXPECT_EQ(call(*client, "both").error(), "both");
    EXPECT_EQ(call(*client, "bare-error").error(), R"({"code":4,"data":[1]})");
    EXPECT_EQ(json::write_text(*call(*client, "neither")), "null");
    // Stray answers (no waiter, negative, fractional or text ids) are dropped; CR LF is one line end.
    EXPECT_EQ(json::write_text(*call(*client, "stray")), R"("crlf")");
}

TEST_F(McpClientStandIn, TimeLimitAndCancelCheckSendTheNotice) {
    auto client = start("plain");
    ASSERT_TRUE(client);
    EXPECT_EQ(call(*client, "hang", 1s).error(), "The MCP server did not answer in 1 s");
    EXPECT_NE(
        wait_for_log(log, R"("reason":"Timed out")")
            .find(
                R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"reason":"Timed out","requestId":3}})"),
        std::string::npos);
    std::atomic<int> asked{0};
    EXPECT_EQ(call(*client, "hang", 600s, [&] { return ++asked >= 2; }).error(), "The turn was stopped");
    EXPECT_NE(
        wait_for_log(log, "The turn was stopped")
            .find(
                R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"reason":"The turn was stopped","requestId":4}})"),
        std::string::npos);
    // The client is still good for the next request.
    EXPECT_TRUE(call(*client, "echo"));
}

TEST_F(McpClientStandIn, AnOutputThatEndsFailsEveryWaiterAtOnce) {
    std::size_t round = 0;
    for (const char* tool : {"close", "bad-utf8"}) {
        SCOPED_TRACE(tool);
        ++round;
        auto client = start("plain");
        ASSERT_TRUE(client);
        std::thread waiting([&] { EXPECT_EQ(call(*client, "hang", 600s).error(), "The MCP server exited"); });
        // A request sent after the output ended would wait for its limit: this one is on its way first.
        wait_for_log(log, R"("name":"hang")", round);
        EXPECT_EQ(call(*client, tool, 600s).error(), "The MCP server exited");
        waiting.join();
        if (std::string(tool) == "close") {
            EXPECT_TRUE(client->transport->usable());
        }
    }
}

TEST_F(McpClientStandIn, AHugeLineIsSkippedAndTheNextOneRead) {
    morvellan_test::LogCapture captured;
    auto client = start("plain");
    ASSERT_TRUE(client);
    EXPECT_EQ(json::write_text(*call(*client, "big-line", 600s)), R"({"after":"big"})");
    EXPECT_EQ(count_of(captured.text(), "skipped a line of an MCP server's output longer than 64 MiB"), 1u);
}

TEST_F(McpClientStandIn, StandardErrorThatIsNotUtf8IsStillDrained) {
    auto client = start("plain");
    ASSERT_TRUE(client);
    for (const auto& [tool, answer] :
         {std::pair{"bad-stderr", R"({"after":"stderr"})"}, std::pair{"again", R"({"echo":{"name":"again"}})"}}) {
        Result<json::Value> got = call(*client, tool, 600s);
        ASSERT_TRUE(got) << tool << ": " << got.error();
        EXPECT_EQ(json::write_text(*got), answer) << tool;
    }
}

TEST_F(McpClientStandIn, StartErrorsCarryTheStandardErrorTail) {
    auto failed = connect(standin_server("stderr", log), std::make_shared<NotificationSubscribers>());
    ASSERT_FALSE(failed);
    const std::string& error = failed.error();
    ASSERT_EQ(error.rfind("no start: ", 0), 0u) << error.substr(0, 200);
    const std::string tail = error.substr(10);
    EXPECT_LE(tail.size(), 2000u);
    EXPECT_GT(tail.size(), 1990u);
    EXPECT_TRUE(tail.starts_with("é")) << tail.substr(0, 10);
    EXPECT_TRUE(tail.ends_with("end of it"));
    EXPECT_EQ(connect(standin_server("blank-stderr", log), std::make_shared<NotificationSubscribers>()).error(),
              R"({"code":5})");
    // A line that is not UTF-8 comes repaired, and what follows it still explains the failure.
    EXPECT_EQ(connect(standin_server("bad-stderr-start", log), std::make_shared<NotificationSubscribers>()).error(),
              "no start: \xEF\xBF\xBD\nafter the bad line");
}

TEST_F(McpClientStandIn, EndlessPagesEndTheStart) {
    auto server = standin_server("endless", log);
    server.env["MORVELLAN_TEST_MARK"] = morvellan_test::test_marker();
    EXPECT_EQ(connect(server, std::make_shared<NotificationSubscribers>()).error(),
              "The MCP server kept listing tools after 1000 pages");
    EXPECT_EQ(morvellan_test::wait_marked_gone(morvellan_test::test_marker(), 30s), std::vector<pid_t>());
}

TEST_F(McpClientStandIn, ReleasingTheClientEndsTheWholeTree) {
    auto server = standin_server("plain", log);
    server.env["MORVELLAN_TEST_MARK"] = morvellan_test::test_marker();
    auto client = connect(server, std::make_shared<NotificationSubscribers>());
    ASSERT_TRUE(client) << client.error();
    ASSERT_TRUE(call(**client, "grandchild"));
    // The grandchild holds the output pipes; the release must not wait on it.
    ASSERT_GE(morvellan_test::wait_marked_count(morvellan_test::test_marker(), 2, 30s), 2u);
    client->reset();
    EXPECT_EQ(morvellan_test::wait_marked_gone(morvellan_test::test_marker(), 30s), std::vector<pid_t>());
}

TEST_F(McpClientStandIn, ManyCallersOnOneClient) {
    auto client = start("plain");
    ASSERT_TRUE(client);
    std::vector<std::thread> threads;
    std::atomic<int> right{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                const std::string tag = std::to_string(t) + "-" + std::to_string(i);
                auto answer = request(*client, "tools/call", {{"name", "echo"}, {"tag", tag}}, 60s, kNever);
                if (answer && (*answer)["echo"]["tag"] == tag) ++right;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(right.load(), 400);
}

TEST_F(McpClientStandIn, CallersStoppedWhileOthersWaitLeaveTheRestAnswered) {
    auto client = start("plain");
    ASSERT_TRUE(client);
    std::vector<std::thread> threads;
    std::atomic<int> right{0}, stopped{0};
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                if (t < 2 && i % 8 == 0) {
                    // Never answered: the caller leaves at its first look, maybe while reading for the others.
                    auto answer = call(*client, "hang", 600s, [] { return true; });
                    if (!answer && answer.error() == "The turn was stopped") ++stopped;
                    continue;
                }
                const std::string tag = std::to_string(t) + "-" + std::to_string(i);
                auto answer = request(*client, "tools/call", {{"name", "echo"}, {"tag", tag}}, 60s, kNever);
                if (answer && (*answer)["echo"]["tag"] == tag) ++right;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(stopped.load(), 10);
    EXPECT_EQ(right.load(), 230);
    // The reader thread has the output back: the next call is answered too.
    EXPECT_TRUE(call(*client, "echo"));
}

TEST(McpClientStart, WhatCannotStart) {
    config::McpServer none;
    EXPECT_EQ(connect(none, nullptr).error(), "No command or URL");
    config::McpServer missing;
    missing.command = " /nonexistent/server ";
    const std::string error = connect(missing, nullptr).error();
    EXPECT_EQ(error.rfind("Could not start  /nonexistent/server : ", 0), 0u) << error;
}

TEST(McpClientStart, AServerThatNeverAnswersAndFloodsItsStandardErrorFailsItsStart) {
    config::McpServer flood;
    flood.command = "sh";
    flood.args = {"-c", "yes flood >&2"};
    // Short, so the error comes while the pipe is full and the flood goes on.
    const std::string error = connect(flood, nullptr, 1s).error();
    EXPECT_EQ(error.rfind("The MCP server did not answer in 1 s: ", 0), 0u) << error.substr(0, 200);
    EXPECT_TRUE(error.ends_with("flood")) << error.substr(0, 200);
    EXPECT_LE(error.size(), 2100u);
}

TEST(McpClientFor, OneStartForTwoCallersAFailureRememberedAnExitRestarted) {
    const fs::path log = morvellan_test::test_dir() / "received.log";
    auto entry = std::make_shared<PoolEntry>(standin_server("plain", log));
    Result<std::shared_ptr<McpClient>> first = fail(""), second = fail("");
    std::thread a([&] { first = client_for(*entry); });
    std::thread b([&] { second = client_for(*entry); });
    a.join();
    b.join();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->get(), second->get());
    EXPECT_EQ(count_of(read_file(log), R"("method":"initialize")"), 1u);

    // An exited server is started again in the same call.
    EXPECT_FALSE(request(**first, "tools/call", {{"name", "exit"}}, 30s, kNever));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while ((*first)->transport->usable() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    auto again = client_for(*entry);
    ASSERT_TRUE(again) << again.error();
    EXPECT_NE(again->get(), first->get());
    EXPECT_EQ(count_of(read_file(log), R"("method":"initialize")"), 2u);

    auto broken = std::make_shared<PoolEntry>(standin_server("stderr", log));
    const std::string error = client_for(*broken).error();
    EXPECT_EQ(error.rfind("no start", 0), 0u);
    EXPECT_EQ(client_for(*broken).error(), error);
    EXPECT_EQ(count_of(read_file(log), R"("method":"initialize")"), 3u);
    EXPECT_EQ(start_worker("broken", broken), std::nullopt);
    auto worker = start_worker("plain", entry);
    ASSERT_TRUE(worker);
    EXPECT_EQ(worker->first, "plain");
    EXPECT_EQ(worker->second.get(), again->get());
}

}  // namespace
}  // namespace morvellan_server::provider::mcp::pool
