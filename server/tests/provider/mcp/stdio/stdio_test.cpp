#include "provider/mcp/stdio/stdio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "json/value.h"
#include "provider/mcp/pool/client.h"
#include "support/test_dir.h"
#include "system/helpers.h"

namespace morvellan_server::provider::mcp::stdio {
namespace {

using namespace std::chrono_literals;
using pool::CancelCheck;
using pool::McpClient;
using pool::NotificationChannel;
using pool::NotificationSubscribers;

constexpr auto kHangGuard = 30s;
const CancelCheck kNever;

// A server whose tools answer out of turn: "hold" is answered only after "release" (which says
// so with a notification first), "late" only at the next request, and "die" writes part of a line
// (of `n` bytes) and exits.
constexpr const char* kServer = R"JS(
const send = (m) => process.stdout.write(JSON.stringify(m) + '\n');
let buffer = '';
let held = null;
let late = null;
process.stdin.on('data', (chunk) => {
  buffer += chunk;
  let at;
  while ((at = buffer.indexOf('\n')) >= 0) {
    const m = JSON.parse(buffer.slice(0, at));
    buffer = buffer.slice(at + 1);
    handle(m);
  }
});
process.stdin.on('end', () => process.exit(0));
function handle(m) {
  if (m.method === 'initialize') return send({ jsonrpc: '2.0', id: m.id, result: { capabilities: {} } });
  if (m.method === 'tools/list') return send({ jsonrpc: '2.0', id: m.id, result: { tools: [] } });
  if (m.method !== 'tools/call') return;
  if (late !== null) { send({ jsonrpc: '2.0', id: late, result: 'late' }); late = null; }
  const name = m.params.name;
  if (name === 'hold') { held = m.id; return send({ jsonrpc: '2.0', method: 'notifications/held' }); }
  if (name === 'release') {
    send({ jsonrpc: '2.0', id: m.id, result: 'released' });
    return send({ jsonrpc: '2.0', id: held, result: 'held' });
  }
  if (name === 'late') { late = m.id; return; }
  if (name === 'die') {
    const head = '{"jsonrpc":"2.0","id":' + m.id + ',"result":"';
    return process.stdout.write(head + 'a'.repeat(m.params.n), () => process.exit(1));
  }
  send({ jsonrpc: '2.0', id: m.id, result: name });
}
)JS";

class StdioServer : public ::testing::Test {
protected:
    std::shared_ptr<NotificationSubscribers> subscribers = std::make_shared<NotificationSubscribers>();
    std::shared_ptr<NotificationChannel> notes = std::make_shared<NotificationChannel>();

    std::unique_ptr<McpClient> start() {
        const auto script = morvellan_test::test_dir() / "out-of-turn.js";
        morvellan_test::write_file(script, kServer);
        config::McpServer server;
        server.command = "node";
        server.args = {script.string()};
        pool::subscribe(*subscribers, notes);
        auto client = pool::connect(server, subscribers);
        EXPECT_TRUE(client) << client.error();
        return client ? std::move(*client) : nullptr;
    }
    static Result<json::Value> call(McpClient& client, const json::Value& arguments, std::chrono::nanoseconds limit,
                                    const CancelCheck& cancelled = kNever) {
        return pool::request(client, "tools/call", arguments, limit, cancelled);
    }
};

// An event one thread sets and another waits on, with the hang guard.
struct Flag {
    std::mutex lock;
    std::condition_variable changed;
    bool set = false;
    void raise() {
        {
            std::lock_guard guard(lock);
            set = true;
        }
        changed.notify_all();
    }
    bool wait() {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, kHangGuard, [&] { return set; });
    }
};

TEST_F(StdioServer, ACallerInItsStopCheckHoldsUpNoOtherAnswer) {
    auto client = start();
    ASSERT_TRUE(client);
    Flag checking, answered;
    std::atomic<bool> answered_while_checking{false};
    std::thread stopped([&] {
        const auto answer = call(*client, {{"name", "hold"}}, 600s, [&] {
            checking.raise();
            answered_while_checking = answered.wait();
            return true;
        });
        EXPECT_EQ(answer.error(), "The turn was stopped");
    });
    ASSERT_TRUE(checking.wait());
    const auto answer = call(*client, {{"name", "echo"}}, kHangGuard);
    answered.raise();
    stopped.join();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "echo");
    EXPECT_TRUE(answered_while_checking.load());
}

TEST_F(StdioServer, TwoCallersAnsweredInTheOtherOrderGetTheirOwn) {
    auto client = start();
    ASSERT_TRUE(client);
    Result<json::Value> held = fail("");
    std::thread holder([&] { held = call(*client, {{"name", "hold"}}, kHangGuard); });
    json::Value note;
    ASSERT_TRUE(notes->receive_until(note, std::chrono::steady_clock::now() + kHangGuard));
    EXPECT_EQ(note["method"], "notifications/held");
    const auto released = call(*client, {{"name", "release"}}, kHangGuard);
    holder.join();
    ASSERT_TRUE(released) << released.error();
    ASSERT_TRUE(held) << held.error();
    EXPECT_EQ(*released, "released");
    EXPECT_EQ(*held, "held");
}

TEST_F(StdioServer, AnAnswerAfterItsWaiterTimedOutGoesNowhere) {
    auto client = start();
    ASSERT_TRUE(client);
    EXPECT_EQ(call(*client, {{"name", "late"}}, 1s).error(), "The MCP server did not answer in 1 s");
    // The late answer comes just before this one's.
    const auto next = call(*client, {{"name", "next"}}, kHangGuard);
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(*next, "next");
    EXPECT_TRUE(call(*client, {{"name", "again"}}, kHangGuard));
}

TEST_F(StdioServer, AServerThatDiesInsideALineFailsEveryWaiter) {
    // A short line, and one far past the line cap.
    for (const std::size_t bytes : {std::size_t{10}, kMaxLineBytes + (std::size_t{8} << 20)}) {
        SCOPED_TRACE(bytes);
        auto client = start();
        ASSERT_TRUE(client);
        Result<json::Value> held = json::Value();
        std::thread holder([&] { held = call(*client, {{"name", "hold"}}, 600s); });
        json::Value note;
        ASSERT_TRUE(notes->receive_until(note, std::chrono::steady_clock::now() + kHangGuard));
        EXPECT_EQ(call(*client, {{"name", "die"}, {"n", bytes}}, 600s).error(), "The MCP server exited");
        holder.join();
        EXPECT_EQ(held.error(), "The MCP server exited");
        pool::unsubscribe(*subscribers, notes);
        notes = std::make_shared<NotificationChannel>();
    }
}

}  // namespace
}  // namespace morvellan_server::provider::mcp::stdio
