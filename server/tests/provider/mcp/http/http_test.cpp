// The HTTP transport against a cpp-httplib stand-in for what a real server will not do on demand:
// chosen statuses, bodies and event streams, redirects, huge events, and every request recorded.
#include "provider/mcp/http/http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "json/value.h"
#include "provider/mcp/pool/client.h"
#include "support/count.h"
#include "support/no_proxies.h"
#include "support/result_assert.h"
#include "system/http/servers.h"

namespace morvellan_server::provider::mcp::http {
namespace {

using namespace std::chrono_literals;
using morvellan_test::Count;
using morvellan_test::LocalServer;
using morvellan_test::RawListener;

const pool::CancelCheck kNever;
// A held answer is let go by the test; past this the stand-in stops holding it.
constexpr auto kHangGuard = 60s;

std::string sse(const json::Value& message) { return "event: message\ndata: " + message.dump() + "\n\n"; }
json::Value answer(std::uint64_t id, json::Value result) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}
json::Value progress(int n) {
    return {{"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", {{"progress", n}}}};
}

// What the stand-in saw of one POST.
struct Seen {
    httplib::Headers headers;
    std::string body;
};

// One POST route at /mcp answered by the test's function, every request kept.
class StandIn {
public:
    using Respond = std::function<void(const httplib::Request&, httplib::Response&)>;
    explicit StandIn(Respond respond)
        : respond_(std::move(respond)), server_([this](httplib::Server& s) {
              s.Post("/mcp", [this](const httplib::Request& request, httplib::Response& response) {
                  {
                      std::lock_guard lock(mutex_);
                      seen_.push_back({request.headers, request.body});
                  }
                  respond_(request, response);
              });
              s.Post("/moved", [](const httplib::Request&, httplib::Response& response) {
                  response.status = 307;
                  response.set_header("Location", "/mcp");
              });
          }) {}
    std::string url(std::string_view path = "/mcp") const { return server_.url(path); }
    std::vector<Seen> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    Respond respond_;
    std::mutex mutex_;
    std::vector<Seen> seen_;
    LocalServer server_;
};

struct Client {
    std::shared_ptr<pool::NotificationSubscribers> subscribers = std::make_shared<pool::NotificationSubscribers>();
    std::shared_ptr<pool::NotificationChannel> notes = std::make_shared<pool::NotificationChannel>();
    pool::McpClient client;
    Client(const std::string& url, std::map<std::string, std::string> headers = {}) {
        pool::subscribe(*subscribers, notes);
        client.transport = connect(url, std::move(headers), subscribers);
    }
    Result<json::Value> call(const json::Value& params = {{"name", "t"}, {"arguments", json::Value::object()}}) {
        return pool::request(client, "tools/call", params, 60s, kNever);
    }
    HttpShare& share() { return static_cast<HttpTransport&>(*client.transport).share(); }
    std::vector<json::Value> notifications() {
        std::deque<json::Value> waiting;
        notes->try_receive_all(waiting);
        return {waiting.begin(), waiting.end()};
    }
};

std::uint64_t request_id(const httplib::Request& request) {
    auto message = json::parse(request.body);
    return message && message->contains("id") ? (*message)["id"].get<std::uint64_t>() : 0;
}

TEST(McpHttp, EventStreamsGiveTheAnswerAfterTheirNotifications) {
    morvellan_test::NoProxies no_proxies;
    Count release;
    StandIn server([&](const httplib::Request& request, httplib::Response& response) {
        const std::uint64_t id = request_id(request);
        const std::string mode = json::parse(request.body).value()["params"]["name"].get<std::string>();
        std::string body;
        if (mode == "progress") {
            body = sse(progress(1)) + sse(progress(2)) + ": a comment\nretry: 10\nid: 4\n\n" +
                   sse({{"jsonrpc", "2.0"}, {"id", id + 1}, {"result", "other"}}) +
                   sse({{"jsonrpc", "2.0"}, {"id", id}, {"method", "ping"}}) + "data: [1,2]\n\ndata: not json\n\n" +
                   sse(answer(id, "done"));
            // The rest of the stream never comes: a reader that went on would wait here.
            response.set_chunked_content_provider(
                "text/event-stream; charset=utf-8",
                [body, &release, sent = false](std::size_t, httplib::DataSink& sink) mutable {
                    if (!sent) {
                        sent = true;
                        return sink.write(body.data(), body.size());
                    }
                    // Past the hang guard the stream breaks, so a reader that went on fails.
                    if (!release.wait_for(1, kHangGuard)) return false;
                    sink.done();
                    return true;
                });
            return;
        }
        if (mode == "split") {
            const std::string text = answer(id, "joined").dump();
            body = "data:" + text.substr(0, 10) + "\r\ndata:   " + text.substr(10) + "\r\n\r\n";
        }
        if (mode == "no-answer") body = sse(progress(7));
        response.set_content(body, "text/event-stream");
    });
    Client client(server.url());
    auto done = client.call({{"name", "progress"}, {"arguments", json::Value::object()}});
    MV_ASSERT_OK(done);
    EXPECT_EQ(*done, "done");
    EXPECT_EQ(client.notifications(), (std::vector<json::Value>{progress(1), progress(2)}));

    auto joined = client.call({{"name", "split"}, {"arguments", json::Value::object()}});
    MV_ASSERT_OK(joined);
    EXPECT_EQ(*joined, "joined");

    EXPECT_EQ(client.call({{"name", "no-answer"}, {"arguments", json::Value::object()}}).error(),
              "The MCP server ended its reply without an answer");
    EXPECT_EQ(client.notifications(), std::vector<json::Value>{progress(7)});
    EXPECT_TRUE(client.client.transport->usable());
    release.raise();
}

TEST(McpHttp, StatusesAndBodiesFailTheOneCallWithOneText) {
    morvellan_test::NoProxies no_proxies;
    const std::string long_body = std::string(250, 'a') + "\u00e9" + std::string(200, 'b');
    const struct {
        const char* name;
        int status;
        std::string body;
        const char* type;
        std::string error;
    } cases[] = {
        {"401 with a long body among blank lines", 401, "\n\n  " + long_body + "  \n\n", "text/plain",
         "The MCP server answered 401: " + std::string(250, 'a') + "\u00e9" + std::string(49, 'b') +
             ". Check the server's headers."},
        {"403 too", 403, "no", "text/plain", "The MCP server answered 403: no. Check the server's headers."},
        {"500 with no body", 500, "", "text/plain", "The MCP server answered 500: ."},
        {"404 before any session", 404, "gone", "text/plain", "The MCP server answered 404: gone."},
        {"an HTML page", 200, "<html><body>hi</body></html>", "text/html",
         "The MCP server sent bad JSON: expected value at line 1 column 1"},
        {"202 with no body", 202, "", "", "The MCP server sent bad JSON: "},
        {"bytes that are no UTF-8", 200, "\"\xff\xfe\"", "application/json",
         "The MCP server's reply is not UTF-8 text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandIn server([&](const httplib::Request&, httplib::Response& response) {
            response.status = c.status;
            if (!c.body.empty() || *c.type) response.set_content(c.body, c.type);
        });
        Client client(server.url());
        Result<json::Value> result = client.call();
        ASSERT_FALSE(result);
        if (std::string_view(c.name) == "202 with no body") {
            EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
        } else {
            EXPECT_EQ(result.error(), c.error);
        }
        EXPECT_TRUE(client.client.transport->usable());
    }
}

TEST(McpHttp, TheSessionIsKeptSentAndEndedByTheServer) {
    morvellan_test::NoProxies no_proxies;
    std::atomic<int> status_after{200};
    std::atomic<int> posts{0};
    StandIn server([&](const httplib::Request& request, httplib::Response& response) {
        const int n = ++posts;
        const std::uint64_t id = request_id(request);
        if (n == 1) {
            response.set_header("Mcp-Session-Id", "s-1");
            response.set_content(
                answer(id, {{"protocolVersion", "2025-03-26"}, {"capabilities", json::Value::object()}}).dump(),
                "application/json");
            return;
        }
        if (n == 2) response.set_header("mcp-session-id", "s-\xc3\xa9");
        if (n >= 3) {
            response.status = status_after.load();
            if (response.status != 200) return response.set_content("{\"error\":\"Bad Request\"}", "application/json");
        }
        response.set_content(sse(answer(id, n)), "text/event-stream");
    });
    const struct {
        int status;
        const char* error;
    } ends[] = {{404, "The MCP server ended its session"},
                {400, "The MCP server answered 400: {\"error\":\"Bad Request\"}."}};
    for (const auto& end : ends) {
        SCOPED_TRACE(end.status);
        posts = 0;
        status_after = 200;
        Client client(server.url(), {{"Accept", "application/json"}, {"X-Key", "k"}});
        MV_ASSERT_OK(pool::request(client.client, "initialize", json::Value::object(), 60s, kNever));
        MV_ASSERT_OK(client.call());  // a non-ASCII id is not taken
        MV_ASSERT_OK(client.call());
        status_after = end.status;
        EXPECT_EQ(client.call().error(), end.error);
        EXPECT_FALSE(client.client.transport->usable());
        std::vector<Seen> seen = server.seen();
        ASSERT_GE(seen.size(), 4u);
        seen.erase(seen.begin(), seen.end() - 4);
        EXPECT_EQ(seen[0].headers.count("Mcp-Session-Id"), 0u);
        EXPECT_EQ(seen[0].headers.find("MCP-Protocol-Version")->second, "2025-06-18");
        for (std::size_t i = 1; i < 4; ++i) {
            EXPECT_EQ(seen[i].headers.find("Mcp-Session-Id")->second, "s-1");
            EXPECT_EQ(seen[i].headers.find("MCP-Protocol-Version")->second, "2025-03-26");
        }
        // The fixed Accept first, then the configured one beside it.
        const auto accepts = seen[1].headers.equal_range("Accept");
        std::vector<std::string> values;
        for (auto it = accepts.first; it != accepts.second; ++it) values.push_back(it->second);
        EXPECT_EQ(values, (std::vector<std::string>{"application/json, text/event-stream", "application/json"}));
        EXPECT_EQ(seen[1].headers.find("Content-Type")->second, "application/json");
        EXPECT_EQ(seen[1].headers.find("X-Key")->second, "k");
    }
}

TEST(McpHttp, NoByteLeavesForAHeaderThatWouldSplitTheRequest) {
    morvellan_test::NoProxies no_proxies;
    RawListener listener([](int fd, RawListener& l) { l.read_head(fd); });
    for (const std::map<std::string, std::string>& headers :
         {std::map<std::string, std::string>{{"X-Key", "v\r\nX-Injected: 1"}},
          std::map<std::string, std::string>{{"Bad Name", "v"}},
          std::map<std::string, std::string>{{"X-Nul", std::string("a\0b", 3)}}}) {
        Client client(listener.url("/mcp"), headers);
        const Result<json::Value> result = client.call();
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with("Could not reach " + listener.url("/mcp") + ": ")) << result.error();
        EXPECT_EQ(result.error().find("Injected"), std::string::npos);
        EXPECT_FALSE(client.client.transport->usable());
    }
    EXPECT_EQ(listener.connections(), 0);
    EXPECT_EQ(listener.received(), "");
}

TEST(McpHttp, RedirectsSecretsAndHugeEventsStayOut) {
    morvellan_test::NoProxies no_proxies;
    const std::size_t limit = kMaxEventBytes;
    StandIn server([&](const httplib::Request& request, httplib::Response& response) {
        const std::uint64_t id = request_id(request);
        const std::string mode = json::parse(request.body).value()["params"]["name"].get<std::string>();
        if (mode == "one-line") {
            response.set_content("data: \"" + std::string(limit, 'x') + "\"\n\n", "text/event-stream");
        } else if (mode == "two-lines") {
            response.set_content(
                "data: \"" + std::string(limit / 2, 'x') + "\ndata: " + std::string(limit / 2, 'x') + "\"\n\n",
                "text/event-stream");
        } else if (mode == "at-the-limit") {
            const std::string text = answer(id, "").dump();
            const std::string padded = text.substr(0, text.size() - 1) + std::string(limit - text.size(), ' ') + "}";
            response.set_content("data: " + padded + "\n\n", "text/event-stream");
        } else {
            response.status = 401;
            response.set_content(request.get_header_value("Authorization") + " " + request.target, "text/plain");
        }
    });
    {
        Client client(server.url("/moved"));
        EXPECT_EQ(client.call().error(), "The MCP server answered 307: .");
        EXPECT_EQ(server.seen().size(), 0u);
    }
    Client client(server.url());
    const auto call = [&](const char* name) {
        return client.call({{"name", name}, {"arguments", json::Value::object()}});
    };
    EXPECT_TRUE(call("one-line").error().starts_with("The MCP server's reply broke off: ")) << call("one-line").error();
    EXPECT_EQ(call("two-lines").error(), "The MCP server's reply broke off: one event's data is over 64 MiB");
    MV_EXPECT_OK(call("at-the-limit"));

    // Neither the bearer token nor the URL's query shows in a failure of the transport.
    const std::string secret = "Bearer tok-8f3a9c";
    Client unreachable("http://127.0.0.1:1/mcp?key=q-77d1e", {{"Authorization", secret}});
    const std::string error = unreachable.call().error();
    EXPECT_TRUE(error.starts_with("Could not reach http://127.0.0.1:1/mcp: ")) << error;
    EXPECT_EQ(error.find("tok-8f3a9c"), std::string::npos) << error;
    EXPECT_EQ(error.find("q-77d1e"), std::string::npos) << error;
}

TEST(McpHttp, CallsInTurnGoOverOneConnection) {
    morvellan_test::NoProxies no_proxies;
    std::mutex mutex;
    std::vector<int> ports;
    StandIn server([&](const httplib::Request& request, httplib::Response& response) {
        {
            std::lock_guard lock(mutex);
            ports.push_back(request.remote_port);
        }
        // A notification after the answer: the reader stops before it, and the body is in anyway.
        response.set_content(sse(answer(request_id(request), "ok")) + sse(progress(9)), "text/event-stream");
    });
    Client client(server.url());
    for (int i = 0; i < 3; ++i) MV_ASSERT_OK(client.call());
    std::lock_guard lock(mutex);
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(ports[1], ports[0]);
    EXPECT_EQ(ports[2], ports[0]);
    EXPECT_TRUE(client.notifications().empty());
}

TEST(McpHttp, AStoppedOrLateCallFailsAloneAndTheTransportStaysAlive) {
    morvellan_test::NoProxies no_proxies;
    Count held, cancelled, release;
    std::mutex mutex;
    std::vector<std::string> notices;
    StandIn server([&](const httplib::Request& request, httplib::Response& response) {
        const json::Value message = json::parse(request.body).value();
        if (message.value("method", "") == "notifications/cancelled") {
            {
                std::lock_guard lock(mutex);
                notices.push_back(message["params"].dump());
            }
            cancelled.raise();
            response.status = 202;
            return;
        }
        if (message["params"]["name"] == "hang") {
            held.raise();
            (void)release.wait_for(1, kHangGuard);
        }
        response.set_content(sse(answer(request_id(request), "ok")), "text/event-stream");
    });
    Client client(server.url());
    const json::Value hang = {{"name", "hang"}, {"arguments", json::Value::object()}};
    std::atomic<int> asked{0};
    EXPECT_EQ(pool::request(client.client, "tools/call", hang, 600s, [&] { return ++asked >= 2; }).error(),
              "The turn was stopped");
    EXPECT_EQ(pool::request(client.client, "tools/call", hang, 1s, kNever).error(),
              "The MCP server did not answer in 1 s");
    EXPECT_TRUE(held.wait_for(2));
    EXPECT_TRUE(cancelled.wait_for(2));
    EXPECT_TRUE(client.client.transport->usable());
    MV_EXPECT_OK(client.call());
    release.raise();
    std::lock_guard lock(mutex);
    std::sort(notices.begin(), notices.end());
    EXPECT_EQ(notices, (std::vector<std::string>{R"({"reason":"The turn was stopped","requestId":1})",
                                                 R"({"reason":"Timed out","requestId":2})"}));
}

TEST(McpHttp, RequestsOfOneTransportRunAtOnceOverReusedConnections) {
    morvellan_test::NoProxies no_proxies;
    Count arrived, release;
    StandIn server([&](const httplib::Request& request, httplib::Response& response) {
        arrived.raise();
        (void)release.wait_for(1, kHangGuard);
        response.set_content(sse(answer(request_id(request), "ok")), "text/event-stream");
    });
    Client client(server.url());
    std::vector<std::thread> callers;
    std::atomic<int> ok{0};
    for (int i = 0; i < 3; ++i) callers.emplace_back([&] { ok += client.call() ? 1 : 0; });
    // All three are at the server together: none waits for another's answer.
    EXPECT_TRUE(arrived.wait_for(3));
    release.raise();
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(ok.load(), 3);
    std::lock_guard guard(client.share().clients_lock);
    EXPECT_EQ(client.share().idle_clients.size(), 3u);
}

}  // namespace
}  // namespace morvellan_server::provider::mcp::http
