// The event thread's filtering and filling-in, the automatic compaction and the command list,
// against an in-process HTTP server standing in for OpenCode's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "json/value.h"
#include "provider/opencode/bridge.h"
#include "provider/opencode/bridge/event_file.h"
#include "support/no_proxies.h"
#include "support/read_file.h"
#include "support/result_assert.h"
#include "support/test_dir.h"
#include "system/process/fd.h"

namespace morvellan_server::provider::opencode::bridge {
namespace {

class Server {
public:
    Server() {
        server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(mutex_);
                calls_.push_back(req.method + " " + req.path + " " + req.body + " " +
                                 req.get_header_value("Authorization"));
            }
            res.status = compact_status_.load();
            res.set_content(R"({"message":"busy"})", "application/json");
        });
        server_.Get("/api/command", [this](const httplib::Request&, httplib::Response& res) {
            const int n = ++command_calls_;
            res.set_content(n < commands_from_.load() ? R"({"data":[]})" : commands_, "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // A stop before the accept loop runs would be lost, and the join would wait forever.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!server_.is_running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Server() {
        server_.stop();
        thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::atomic<int> compact_status_{200};
    std::atomic<int> command_calls_{0};
    std::atomic<int> commands_from_{1};
    std::string commands_ = R"({"data":[{"name":"review","x":1},{"name":5},{"name":"init"}]})";

private:
    morvellan_test::NoProxies no_proxies_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

class OpenCodeBridgeStream : public ::testing::Test {
protected:
    EventForwarder forwarder(std::uint64_t window = 0) {
        return EventForwarder(channel_, "ses_1", OpenCodeClient(server_.base(), "pw"), window);
    }
    std::vector<std::string> lines() const { return events_.lines(); }
    // What the main loop was told, as short texts.
    std::vector<std::string> told() {
        std::deque<BridgeMessage> items;
        channel_->try_receive_all(items);
        std::vector<std::string> out;
        for (const auto& item : items) {
            if (auto* d = std::get_if<InboxDelivered>(&item)) out.push_back("delivered " + d->id);
            if (std::holds_alternative<ExecutionEnded>(item)) out.push_back("ended");
            if (auto* c = std::get_if<Compaction>(&item)) out.push_back(c->running ? "compacting" : "compacted");
            if (std::holds_alternative<StreamClosed>(item)) out.push_back("closed");
        }
        return out;
    }
    static std::string step(std::uint64_t input, std::uint64_t read, std::uint64_t write, std::uint64_t output,
                            const std::string& reasoning) {
        return R"(data: {"type":"session.step.ended","data":{"sessionID":"ses_1","tokens":{"input":)" +
               std::to_string(input) + R"(,"output":)" + std::to_string(output) + R"(,"reasoning":)" + reasoning +
               R"(,"cache":{"read":)" + std::to_string(read) + R"(,"write":)" + std::to_string(write) + "}}}}";
    }

    Server server_;
    ChannelPtr channel_ = std::make_shared<Channel>();
    morvellan_test::EventFile events_;
};

TEST_F(OpenCodeBridgeStream, KeepsTheSessionsEventsAndFillsInTools) {
    auto f = forwarder();
    for (const char* line : {
             ": heartbeat",
             "data:   ",
             "data:",
             "event: message",
             "id: 7",
             "data: not json",
             "data: [1]",
             R"(data: {"type":"session.text.delta","data":{"sessionID":"other","delta":"no"}})",
             R"(data: {"type":"session.text.delta","data":{"delta":"no session"}})",
             R"(data: {"type":"session.text.delta","data":"ses_1"})",
             R"(data:{"id":"e1","type":"session.text.delta","data":{"sessionID":"ses_1","delta":"hi"}})",
             R"(data: {"type":"form.created","data":{"form":{"sessionID":"ses_1","id":"f1"}}})",
             R"(data: {"type":"form.created","data":{"sessionID":5,"form":{"sessionID":"other"}}})",
             R"(data: {"type":"session.tool.input.started","data":{"sessionID":"ses_1","id":"c1","name":"bash"}})",
             R"(data: {"type":"session.tool.called","data":{"sessionID":"ses_1","id":"c1","input":{"command":"ls"}}})",
             R"(data: {"type":"session.tool.success","data":{"sessionID":"ses_1","id":"c1","output":"a"}})",
             R"(data: {"type":"session.tool.success","data":{"sessionID":"ses_1","id":"c1","output":"again"}})",
             R"(data: {"type":"session.tool.called","data":{"sessionID":"ses_1","id":"c2"}})",
             R"(data: {"type":"session.tool.failed","data":{"sessionID":"ses_1","id":"never","error":"x"}})",
             R"(data: {"type":"session.inbox.delivered","data":{"sessionID":"ses_1","inboxID":"msg_2"}})",
             R"(data: {"type":"session.inbox.delivered","data":{"sessionID":"ses_1","inboxID":2}})",
             R"(data: {"type":"session.execution.started","data":{"sessionID":"ses_1"}})",
             R"(data: {"type":"session.compaction.ended","data":{"sessionID":"ses_1"}})",
             R"(data: {"type":"session.execution.failed","data":{"sessionID":"ses_1"}})",
             R"(data: {"type":5,"data":{"sessionID":"ses_1"}})",
         })
        f.line(line);
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           R"({"data":{"delta":"hi","sessionID":"ses_1"},"id":"e1","type":"session.text.delta"})",
                           R"({"data":{"form":{"id":"f1","sessionID":"ses_1"}},"type":"form.created"})",
                           R"({"data":{"id":"c1","input":{"command":"ls"},"name":"bash","sessionID":"ses_1"},)"
                           R"("type":"session.tool.called"})",
                           R"({"data":{"id":"c1","input":{"command":"ls"},"name":"bash","output":"a",)"
                           R"("sessionID":"ses_1"},"type":"session.tool.success"})",
                           R"({"data":{"id":"c1","output":"again","sessionID":"ses_1"},"type":"session.tool.success"})",
                           R"({"data":{"id":"c2","name":"","sessionID":"ses_1"},"type":"session.tool.called"})",
                           R"({"data":{"error":"x","id":"never","sessionID":"ses_1"},"type":"session.tool.failed"})",
                           R"({"data":{"inboxID":"msg_2","sessionID":"ses_1"},"type":"session.inbox.delivered"})",
                           R"({"data":{"inboxID":2,"sessionID":"ses_1"},"type":"session.inbox.delivered"})",
                           R"({"data":{"sessionID":"ses_1"},"type":"session.execution.started"})",
                           R"({"data":{"sessionID":"ses_1"},"type":"session.compaction.ended"})",
                           R"({"data":{"sessionID":"ses_1"},"type":"session.execution.failed"})",
                           R"({"data":{"sessionID":"ses_1"},"type":5})",
                       }));
    EXPECT_EQ(told(), (std::vector<std::string>{"delivered msg_2", "ended"}));
    // c2 was called but has not ended; c1 is forgotten.
    EXPECT_EQ(f.pending_tools(), 1u);
    EXPECT_TRUE(server_.calls().empty());
}

TEST_F(OpenCodeBridgeStream, TextNotUtf8AndTextsOverAMebibyte) {
    auto f = forwarder();
    f.line("data: {\"type\":\"session.text.delta\",\"data\":{\"sessionID\":\"ses_1\",\"delta\":\"a\xff\xfe b\"}}");
    // 9 MiB of output ending in multi-byte characters, cut at a character boundary.
    std::string output;
    while (output.size() < (9u << 20)) output += "\xE2\x9C\x93";
    f.line(R"(data: {"type":"session.tool.success","data":{"sessionID":"ses_1","id":"c","output":")" + output + "\"}}");
    const auto out = lines();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0],
              "{\"data\":{\"delta\":\"a\xEF\xBF\xBD\xEF\xBF\xBD "
              "b\",\"sessionID\":\"ses_1\"},\"type\":\"session.text.delta\"}");
    auto tool = json::parse(out[1]);
    ASSERT_TRUE(tool);
    const std::string cut = (*tool)["data"]["output"];
    EXPECT_LE(cut.size(), 1u << 20);
    EXPECT_GT(cut.size(), (1u << 20) - 3);
    EXPECT_EQ(cut.size() % 3, 0u);
    EXPECT_LT(out[1].size(), (1u << 20) + 200);
}

TEST_F(OpenCodeBridgeStream, CompactsOnceAtTheWindow) {
    {
        // Window 0: never.
        auto f = forwarder(0);
        f.line(step(1000000, 0, 0, 0, "0"));
        EXPECT_TRUE(server_.calls().empty());
    }
    auto f = forwarder(100);
    f.line(step(10, 20, 30, 20, "19"));  // 99
    EXPECT_TRUE(server_.calls().empty());
    f.line(step(10, 20, 30, 20, "\"many\""));  // 80: a count that is no integer is 0
    f.line(step(10, 20, 30, 20, "-5"));
    EXPECT_TRUE(server_.calls().empty());
    f.line(step(10, 20, 30, 20, "20"));  // exactly 100
    const std::string auth = system::http::basic("opencode", "pw").value;
    EXPECT_EQ(server_.calls(), std::vector<std::string>{"POST /api/session/ses_1/compact {} " + auth});
    // The step line follows the call.
    EXPECT_EQ(lines().size(), 5u);
    f.line(step(1000, 0, 0, 0, "0"));  // still compacting: no second call
    EXPECT_EQ(server_.calls().size(), 1u);
    f.line(R"(data: {"type":"session.compaction.ended","data":{"sessionID":"ses_1"}})");
    f.line(step(UINT64_MAX, UINT64_MAX, 0, 0, "0"));  // no wrap-around below the window
    EXPECT_EQ(server_.calls().size(), 2u);
    EXPECT_EQ(told(), (std::vector<std::string>{"compacting", "compacted", "compacting"}));

    // A refused call: no Compaction item, no event of its own; the next step tries again.
    server_.compact_status_ = 409;
    auto refused = forwarder(1);
    refused.line(step(1, 0, 0, 0, "0"));
    refused.line(step(1, 0, 0, 0, "0"));
    EXPECT_EQ(server_.calls().size(), 4u);
    EXPECT_TRUE(told().empty());
}

TEST_F(OpenCodeBridgeStream, CommandList) {
    OpenCodeClient client(server_.base(), "pw");
    server_.commands_from_ = 3;  // two empty answers first
    EXPECT_EQ(fetch_commands(client), (std::vector<std::string>{"review", "init"}));
    EXPECT_EQ(server_.command_calls_, 3);
    EXPECT_EQ(lines(),
              std::vector<std::string>{
                  R"({"commands":[{"name":"review","x":1},{"name":5},{"name":"init"}],"type":"bridge.commands"})"});

    // Empty for the whole wait: one line with an empty list after a little over 3 seconds.
    server_.command_calls_ = 0;
    server_.commands_from_ = 1000;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(fetch_commands(client), std::vector<std::string>{});
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_GE(server_.command_calls_, 2);
    ASSERT_EQ(lines().size(), 2u);
    EXPECT_EQ(lines()[1], R"({"commands":[],"type":"bridge.commands"})");

    // A failed call: no line at all.
    OpenCodeClient nowhere("http://127.0.0.1:1", "pw");
    EXPECT_EQ(fetch_commands(nowhere), std::vector<std::string>{});
    EXPECT_EQ(lines().size(), 2u);
}

}  // namespace
}  // namespace morvellan_server::provider::opencode::bridge
