// The HTTP transport against the real reference server over streamable HTTP: its handshake and
// tools, progress inside a call's event stream, and a session that the server forgot.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/value.h"
#include "provider/mcp/http/http.h"
#include "provider/mcp/pool/call_tool.h"
#include "provider/mcp/pool/client.h"
#include "provider/mcp/pool/pool.h"
#include "support/no_proxies.h"
#include "support/peers.h"
#include "support/result_assert.h"
#include "support/test_dir.h"
#include "system/helpers.h"
#include "system/process/process.h"

namespace morvellan_server::provider::mcp::http {
namespace {

using namespace std::chrono_literals;
namespace sp = system::process;

const pool::CancelCheck kNever;

int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// server-everything in its streamable-HTTP mode on a port of loopback, ended with its tree.
class Everything {
public:
    Everything(const std::filesystem::path& program, int port) {
        sp::Command command;
        command.program = program.string();
        command.arg("streamableHttp");
        command.set_env("PORT", std::to_string(port));
        command.set_env("TMPDIR", morvellan_test::test_dir().string());
        command.set_env("MORVELLAN_TEST_MARK", morvellan_test::test_marker());
        command.stdin_stream = sp::NullStream{};
        command.stdout_stream = sp::NullStream{};
        command.stderr_stream = sp::NullStream{};
        auto child = sp::spawn(command);
        MV_EXPECT_OK(child);
        if (!child) return;
        child_.emplace(std::move(*child));
        // Bounded only as a hang guard: the loop ends as soon as the port takes a connection.
        const auto guard = std::chrono::steady_clock::now() + 60s;
        while (!accepts(port) && std::chrono::steady_clock::now() < guard) std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(accepts(port)) << "server-everything did not listen on " << port;
    }
    ~Everything() { stop(); }
    void stop() {
        if (!child_) return;
        child_->tree().signal_tree(SIGKILL);
        (void)child_->tree().wait_until(std::chrono::steady_clock::now() + 30s);
        child_.reset();
    }

private:
    std::optional<sp::Child> child_;
};

std::string url(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/mcp"; }

config::McpServer http_server(int port) {
    config::McpServer server;
    server.url = url(port);
    return server;
}

std::string text_of(const json::Value& result) { return result["content"][0]["text"].get<std::string>(); }

std::optional<std::string> session_of(pool::McpClient& client) {
    HttpShare& share = static_cast<HttpTransport&>(*client.transport).share();
    std::lock_guard guard(share.session_lock);
    return share.session;
}

TEST(McpHttpServerEverything, ConnectsListsAndEchoes) {
    MV_REQUIRE_PEER(program, "mcp-server-everything");
    morvellan_test::NoProxies no_proxies;
    const int port = free_port();
    Everything server(program, port);
    auto client = pool::connect(http_server(port), std::make_shared<pool::NotificationSubscribers>());
    ASSERT_TRUE(client) << client.error();
    EXPECT_EQ((*client)->tools.size(), 13u);
    EXPECT_EQ((*client)->tools[0].name, "echo");
    EXPECT_EQ((*client)->initialize_result["protocolVersion"], "2025-06-18");
    EXPECT_TRUE(session_of(**client).has_value());
    auto echo = pool::request(**client, "tools/call", {{"name", "echo"}, {"arguments", {{"message", "h\u00e9llo"}}}},
                              30s, kNever);
    MV_ASSERT_OK(echo);
    EXPECT_EQ(text_of(*echo), "Echo: h\u00e9llo");
    auto unknown =
        pool::request(**client, "tools/call", {{"name", "nope"}, {"arguments", json::Value::object()}}, 30s, kNever);
    MV_ASSERT_OK(unknown);
    EXPECT_EQ((*unknown)["isError"], true);
}

TEST(McpHttpServerEverything, ProgressReachesTheSubscribersBeforeTheAnswer) {
    MV_REQUIRE_PEER(program, "mcp-server-everything");
    morvellan_test::NoProxies no_proxies;
    const int port = free_port();
    Everything server(program, port);
    auto subscribers = std::make_shared<pool::NotificationSubscribers>();
    auto notes = std::make_shared<pool::NotificationChannel>();
    pool::subscribe(*subscribers, notes);
    auto client = pool::connect(http_server(port), subscribers);
    ASSERT_TRUE(client) << client.error();
    std::deque<json::Value> before;
    notes->try_receive_all(before);
    const json::Value params = {{"name", "trigger-long-running-operation"},
                                {"arguments", {{"duration", 1}, {"steps", 2}}},
                                {"_meta", {{"progressToken", "tok-1"}}}};
    auto done = pool::request(**client, "tools/call", params, 60s, kNever);
    MV_ASSERT_OK(done);
    // Both steps were handed on by the time the answer came back.
    std::deque<json::Value> got;
    notes->try_receive_all(got);
    std::vector<json::Value> progress;
    for (const json::Value& note : got) {
        if (note["method"] == "notifications/progress") progress.push_back(note["params"]);
    }
    ASSERT_EQ(progress.size(), 2u);
    EXPECT_EQ(progress[0]["progressToken"], "tok-1");
    EXPECT_EQ(progress[0]["progress"], 1);
    EXPECT_EQ(progress[1]["progress"], 2);
    EXPECT_TRUE(text_of(*done).starts_with("Long running operation completed.")) << text_of(*done);
}

// A pool entry for the URL, started, as the pool's sync leaves it.
std::shared_ptr<pool::PoolEntry> started_entry(const std::string& name, int port) {
    auto entry = std::make_shared<pool::PoolEntry>(http_server(port));
    {
        pool::PoolGuard pool = pool::lock_pool();
        pool.map[name] = entry;
    }
    EXPECT_TRUE(pool::client_for(*entry));
    return entry;
}

std::shared_ptr<pool::McpClient> running_client(pool::PoolEntry& entry) {
    std::lock_guard guard(entry.lock);
    auto* running = std::get_if<pool::Running>(&entry.state);
    return running ? running->client : nullptr;
}

TEST(McpHttpServerEverything, AForgottenSessionEndsTheTransportAndTheOneRetryOpensANewOne) {
    MV_REQUIRE_PEER(program, "mcp-server-everything");
    morvellan_test::NoProxies no_proxies;
    const int port = free_port();
    auto server = std::make_unique<Everything>(program, port);
    const json::Value echo = {{"message", "again"}};
    const struct {
        const char* name;
        std::function<void(const std::string& session)> forget;
    } cases[] = {
        {"the server restarted on its port",
         [&](const std::string&) {
             server->stop();
             server = std::make_unique<Everything>(program, port);
         }},
        {"the session deleted",
         [&](const std::string& session) {
             httplib::Client raw("127.0.0.1", port);
             auto deleted = raw.Delete("/mcp", httplib::Headers{{"Mcp-Session-Id", session}});
             ASSERT_TRUE(deleted);
             EXPECT_EQ(deleted->status, 200);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string("everything-http-") + c.name;
        auto entry = started_entry(name, port);
        EXPECT_EQ(pool::call_tool(name, "echo", echo, kNever), (pool::ToolOutput{false, "Echo: again"}));
        const std::shared_ptr<pool::McpClient> first = running_client(*entry);
        ASSERT_TRUE(first);
        const std::optional<std::string> old_session = session_of(*first);
        ASSERT_TRUE(old_session);
        c.forget(*old_session);

        // The call meets the server's 400, which ends the transport, and its one retry starts afresh.
        EXPECT_EQ(pool::call_tool(name, "echo", echo, kNever), (pool::ToolOutput{false, "Echo: again"}));
        EXPECT_FALSE(first->transport->usable());
        auto refused = pool::request(*first, "tools/call", {{"name", "echo"}, {"arguments", echo}}, 30s, kNever);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(
            refused.error().starts_with("The MCP server answered 400: {\"jsonrpc\":\"2.0\",\"error\":{"
                                        "\"code\":-32000,\"message\":\"Bad Request: No valid session ID "
                                        "provided\"}"))
            << refused.error();
        const std::shared_ptr<pool::McpClient> second = running_client(*entry);
        ASSERT_TRUE(second);
        EXPECT_NE(second, first);
        EXPECT_NE(session_of(*second), old_session);
    }
}

}  // namespace
}  // namespace morvellan_server::provider::mcp::http
