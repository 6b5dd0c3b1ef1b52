// The local relay against a raw-socket client: the first line and its token, hook and MCP
// connections, cancellation by id text, the progress-token rewrite through the pool, and what
// anybody on the machine can throw at the port before the token is checked.
#include "provider/mcp/relay/relay.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "json/value.h"
#include "permissions/hook/hook.h"
#include "provider/mcp/pool/api_turn_tools.h"
#include "provider/mcp/relay/relay_support.h"
#include "support/log_capture.h"
#include "support/own_process.h"
#include "support/read_file.h"

namespace morvellan_server::provider::mcp::relay {
namespace {

using morvellan_test::first_line;
using morvellan_test::RelayClient;
using morvellan_test::request;
using morvellan_test::tool_call;
using namespace std::chrono_literals;

json::Value error_reply(const json::Value& id, const std::string& text) {
    return {{"error", {{"code", -32603}, {"message", text}}}, {"id", id}, {"jsonrpc", "2.0"}};
}

json::Value result_reply(const json::Value& id, const json::Value& result) {
    return {{"id", id}, {"jsonrpc", "2.0"}, {"result", result}};
}

std::string text_of(const json::Value& reply) { return reply["result"]["content"][0]["text"].get<std::string>(); }

RelayClient open_mcp(const RelayInfo& info, json::Value first) {
    RelayClient client(info.port);
    first["token"] = info.token;
    EXPECT_TRUE(client.send_json(first));
    return client;
}

TEST(McpRelay, TheFirstLineChoosesTheConnection) {
    const RelayInfo info = morvellan_test::start_relay();
    ASSERT_TRUE(relay_running());
    std::string upper = info.token;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Refused silently: nothing written, whatever follows.
    const std::vector<std::string> refused = {
        "not json",
        json::write_text(json::Value{{"token", upper}, {"hook", 1}}),
        json::write_text(json::Value{{"token", 12}, {"hook", 1}}),
        json::write_text(json::Value{{"hook", 1}}),
        json::write_text(json::Value{{"token", info.token + "0"}, {"server", "x"}}),
        "{\"token\":\"" + info.token + "\",\"hook\":\"\xff\"}",
    };
    for (const std::string& first : refused) {
        SCOPED_TRACE(first);
        RelayClient client(info.port);
        ASSERT_TRUE(client.send_line(first));
        (void)client.send_json(request(1, "ping"));
        EXPECT_TRUE(client.closed_silently());
    }
    {
        RelayClient client(info.port);
        client.shut_write();
        EXPECT_TRUE(client.closed_silently());
    }
    // A hook, whatever else the line says: one reply, then the relay closes.
    {
        RelayClient client = open_mcp(info, {{"hook", {{"tool", "Bash"}}}, {"server", "x"}, {"thread", "c"}});
        EXPECT_EQ(client.next_line(), R"({"deny":"Morvellan is still starting"})");
        EXPECT_EQ(client.next_line(), std::nullopt);
    }
    // A null hook is an MCP connection; without a server it is the empty server's.
    for (const json::Value& first : {json::Value{{"hook", nullptr}, {"server", "nope"}}, json::Value::object()}) {
        RelayClient client = open_mcp(info, first);
        const std::string name = first.value("server", "");
        ASSERT_TRUE(client.send_json(request(1, "ping")));
        EXPECT_EQ(client.next(), error_reply(1, "Morvellan is not running the MCP server " + name));
        // A batch, a line that is not JSON and a notification get no reply; the next request does.
        ASSERT_TRUE(client.send_line("[" + json::write_text(request(2, "ping")) + "]"));
        ASSERT_TRUE(client.send_line("{oops"));
        ASSERT_TRUE(client.send_json({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}));
        ASSERT_TRUE(client.send_json(request(nullptr, "tools/list")));
        EXPECT_EQ(client.next(), error_reply(nullptr, "Morvellan is not running the MCP server " + name));
    }
}

TEST(McpRelay, ACancelMatchesTheIdTextAndTheLatestRequestOfAnId) {
    const RelayInfo info = morvellan_test::start_relay();
    morvellan_test::register_test_tool_handler();
    RelayClient client = open_mcp(info, {{"server", "morvellan"}, {"thread", "chat-1"}});
    auto& held = morvellan_test::held_calls();
    ASSERT_TRUE(client.send_json(tool_call(7, "hold", {{"n", 1}})));
    const CancelCheck seven = held.wait_for(1);
    const auto cancel = [&](const json::Value& id) {
        return client.send_json(
            {{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", id}}}});
    };
    ASSERT_TRUE(cancel("7"));
    ASSERT_TRUE(cancel(99));
    // Lines are read in order: once the ping is answered, both cancels were handled.
    ASSERT_TRUE(client.send_json(request(8, "ping")));
    EXPECT_EQ(client.next(), result_reply(8, json::Value::object()));
    EXPECT_FALSE(seven());
    ASSERT_TRUE(cancel(7));
    auto reply = client.next();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["id"], 7);
    EXPECT_EQ(text_of(*reply), "cancelled 1");
    EXPECT_EQ((*reply)["result"]["isError"], true);

    // Two in flight under one id: the cancel reaches the later one only.
    ASSERT_TRUE(client.send_json(tool_call(5, "hold", {{"n", 2}})));
    const CancelCheck first = held.wait_for(2);
    ASSERT_TRUE(client.send_json(tool_call(5, "hold", {{"n", 3}})));
    const CancelCheck second = held.wait_for(3);
    ASSERT_TRUE(cancel(5));
    reply = client.next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(text_of(*reply), "cancelled 3");
    EXPECT_FALSE(first());
    // Closing the connection cancels what still runs.
    const int ended = held.ended_now();
    client.close();
    (void)held.wait_ended(ended + 1);
    EXPECT_TRUE(first());
    EXPECT_TRUE(second());
}

TEST(McpRelay, TheOwnServerAnswersAChatConnection) {
    MV_IN_OWN_PROCESS();
    const RelayInfo info = morvellan_test::start_relay();
    // Before the handler: tools are still starting, the rest is answered.
    RelayClient client = open_mcp(info, {{"server", "anything"}, {"thread", ""}});
    ASSERT_TRUE(client.send_json(tool_call(1, "request_secret", {{"label", "x"}})));
    EXPECT_EQ(client.next(),
              result_reply(
                  1, {{"content", {{{"text", "Morvellan is still starting"}, {"type", "text"}}}}, {"isError", true}}));
    morvellan_test::register_test_tool_handler();
    const struct {
        json::Value message;
        json::Value reply;
    } cases[] = {
        {request(2, "initialize", {{"protocolVersion", "2024-11-05"}}),
         result_reply(2, {{"capabilities", {{"tools", json::Value::object()}}},
                          {"protocolVersion", "2024-11-05"},
                          {"serverInfo", {{"name", "morvellan"}, {"version", "26.11.10"}}}})},
        {request(3, "initialize", {{"protocolVersion", 5}}),
         result_reply(3, {{"capabilities", {{"tools", json::Value::object()}}},
                          {"protocolVersion", "2025-06-18"},
                          {"serverInfo", {{"name", "morvellan"}, {"version", "26.11.10"}}}})},
        {request(4, "PING"), error_reply(4, "Morvellan's own server does not answer PING")},
        {request(5, "tools/List"), error_reply(5, "Morvellan's own server does not answer tools/List")},
        {request(6, "resources/list"), error_reply(6, "Morvellan's own server does not answer resources/list")},
        {request(7, "tools/call"),
         result_reply(7, {{"content", {{{"text", "::null"}, {"type", "text"}}}}, {"isError", false}})},
        {tool_call(8, "job_list", {{"a", 1}}),
         result_reply(8, {{"content", {{{"text", ":job_list:{\"a\":1}"}, {"type", "text"}}}}, {"isError", false}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.dump());
        ASSERT_TRUE(client.send_json(c.message));
        EXPECT_EQ(client.next(), c.reply);
    }
    ASSERT_TRUE(client.send_json(request(9, "tools/list")));
    auto listing = client.next();
    ASSERT_TRUE(listing);
    ASSERT_EQ((*listing)["result"]["tools"].size(), 1u);
    EXPECT_EQ((*listing)["result"]["tools"][0]["name"], "request_secret");
    EXPECT_EQ((*listing)["result"]["tools"][0]["inputSchema"]["required"], json::Value({"label", "reason"}));
    EXPECT_EQ((*listing)["result"]["tools"][0]["description"].get<std::string>().size(), 446u);
}

TEST(McpRelay, PoolServersGetRewrittenTokensAndTheirNotificationsComeBack) {
    MV_IN_OWN_PROCESS();
    const RelayInfo info = morvellan_test::start_relay();
    morvellan_test::pool_servers({{"standin", morvellan_test::relay_stand_in()}});
    RelayClient one = open_mcp(info, {{"server", "standin"}});
    RelayClient other = open_mcp(info, {{"server", "standin"}});
    RelayClient chat = open_mcp(info, {{"server", "standin"}, {"thread", "c"}});
    morvellan_test::register_test_tool_handler();

    // Never sent on: the stored handshake answer and {}.
    ASSERT_TRUE(one.send_json(request(1, "initialize", {{"protocolVersion", "2025-11-25"}})));
    auto init = one.next();
    ASSERT_TRUE(init);
    EXPECT_EQ((*init)["result"]["serverInfo"]["name"], "standin");
    ASSERT_TRUE(one.send_json(request(2, "ping")));
    EXPECT_EQ(one.next(), result_reply(2, json::Value::object()));
    ASSERT_TRUE(one.send_json(tool_call(3, "count")));
    auto count = one.next();
    ASSERT_TRUE(count);
    // The pool's own initialize and listing only.
    EXPECT_EQ(json::parse(text_of(*count)).value(), json::Value({{"cancels", 0}, {"requests", 3}}));

    // A token of null, or no _meta, passes unchanged.
    ASSERT_TRUE(one.send_json(request(4, "tools/call", {{"name", "echo"}, {"_meta", {{"progressToken", nullptr}}}})));
    auto echo = one.next();
    ASSERT_TRUE(echo);
    EXPECT_EQ(json::parse(text_of(*echo)).value(),
              json::Value({{"name", "echo"}, {"_meta", {{"progressToken", nullptr}}}}));

    ASSERT_TRUE(one.send_json(request(5, "tools/call", {{"name", "progress"}, {"_meta", {{"progressToken", 2}}}})));
    // The log message reaches every subscribed connection; the progress only its own.
    std::vector<json::Value> got;
    for (int i = 0; i < 3; ++i) {
        auto line = one.next();
        ASSERT_TRUE(line);
        got.push_back(*line);
    }
    json::Value progress, message, answer;
    for (const json::Value& line : got) {
        if (line.value("method", "") == "notifications/progress")
            progress = line;
        else if (line.value("method", "") == "notifications/message")
            message = line;
        else
            answer = line;
    }
    EXPECT_EQ(progress, json::Value({{"jsonrpc", "2.0"},
                                     {"method", "notifications/progress"},
                                     {"params", {{"progress", 1}, {"progressToken", 2}, {"total", 2}}}}));
    EXPECT_EQ(message["params"]["data"], "hello");
    const std::string seen = json::parse(text_of(answer)).value().get<std::string>();
    EXPECT_TRUE(std::regex_match(seen, std::regex("morvellan-[0-9a-f]{32}"))) << seen;
    EXPECT_EQ(other.next(), message);
    // The chat connection gets none of it; its next line is its own answer.
    ASSERT_TRUE(chat.send_json(tool_call(1, "echo")));
    EXPECT_EQ(text_of(chat.next().value()), "c:echo:{}");
}

TEST(McpRelay, TheRelayFileIsOwnerOnlyInAnOwnerOnlyFolder) {
    MV_IN_OWN_PROCESS();
    const RelayInfo info = morvellan_test::start_relay();
    ASSERT_TRUE(relay_running());
    EXPECT_TRUE(std::regex_match(info.token, std::regex("[0-9a-f]{32}")));
    EXPECT_EQ(relay_file_path(), folders().state / "mcp-relay.json");
    EXPECT_EQ(morvellan_test::read_file(relay_file_path()),
              "{\"port\":" + std::to_string(info.port) + ",\"token\":\"" + info.token + "\"}");
    struct stat file {
    }, folder{};
    ASSERT_EQ(::stat(relay_file_path().c_str(), &file), 0);
    ASSERT_EQ(::stat(relay_file_path().parent_path().c_str(), &folder), 0);
    EXPECT_EQ(file.st_mode & 07777, 0600u);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
}

TEST(McpRelay, ARelayFileThatCannotBeWrittenLeavesTheRelayServingHooks) {
    MV_IN_OWN_PROCESS();
    const std::filesystem::path blocker = morvellan_test::test_dir() / "blocker";
    morvellan_test::write_file(blocker, "a file where the state folder's parent should be");
    const std::filesystem::path dir = morvellan_test::test_dir();
    ASSERT_TRUE(set_folders({dir / "config", dir / "data", dir / "cache", blocker / "morvellan", dir / "logs"}));
    morvellan_test::LogCapture logs;
    spawn_relay();
    (void)logs.wait_for("did not start", morvellan_test::kRelayHangGuard);
    EXPECT_NE(
        logs.text().find("[warning] morvellan_server::provider::mcp::config: MCP relay for the CLIs did not start: "),
        std::string::npos)
        << logs.text();
    EXPECT_FALSE(relay_running());
    const std::optional<RelayInfo> info = relay_info();
    ASSERT_TRUE(info);
    // Hooks know the port and token from their environment: they are still answered.
    RelayClient client = open_mcp(*info, {{"hook", {{"tool", "Bash"}}}});
    EXPECT_EQ(client.next_line(), R"({"deny":"Morvellan is still starting"})");
}

TEST(McpRelay, SilentConnectionsAreClosedAndANewcomerPushesOutTheOldest) {
    EXPECT_EQ(RelayLimits{}.first_line_time, 2s);
    RelayLimits limits;
    limits.first_line_time = 300ms;
    set_relay_limits(limits);
    const RelayInfo info = morvellan_test::start_relay();
    {
        RelayClient silent(info.port);
        EXPECT_TRUE(silent.closed_silently());
    }
    limits.first_line_time = 600s;
    set_relay_limits(limits);
    std::vector<std::unique_ptr<RelayClient>> waiting;
    const auto deadline = std::chrono::steady_clock::now() + morvellan_test::kRelayHangGuard;
    // One at a time, so the accept order is the order made.
    for (int i = 0; i < 64; ++i) {
        waiting.push_back(std::make_unique<RelayClient>(info.port));
        while (relay_counts().waiting < i + 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(relay_counts().waiting, 64);
    const std::uint64_t pushed_before = relay_counts().pushed_out;
    RelayClient newcomer(info.port);
    EXPECT_TRUE(waiting.front()->closed_silently());
    EXPECT_EQ(relay_counts().pushed_out, pushed_before + 1);
    EXPECT_EQ(relay_counts().waiting, 64);
    ASSERT_TRUE(newcomer.send_json({{"hook", true}, {"token", info.token}}));
    EXPECT_EQ(newcomer.next_line(), R"({"deny":"Morvellan is still starting"})");
    // The second oldest still waits: only one was pushed out.
    pollfd second{waiting[1]->fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&second, 1, 0), 0);
    waiting.clear();
    while (relay_counts().waiting > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(relay_counts().waiting, 0);
    set_relay_limits(RelayLimits{});
}

// Another user's process, where this one may become one (else the same user without the token),
// keeps 200 silent connections open and opens a new one for each the relay closes.
struct Flood {
    pid_t child = -1;
    bool other_user = false;

    explicit Flood(std::uint16_t port) {
        std::vector<pollfd> sockets(200);
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0) return;
        child = ::fork();
        if (child == 0) {
            // Only system calls here: other threads may hold the allocator's locks.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const bool became = ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
            const char mark = became ? 'u' : 's';
            if (::write(report[1], &mark, 1) != 1) ::_exit(2);
            for (pollfd& one : sockets) one = {morvellan_test::connect_loopback(port), POLLIN, 0};
            for (;;) {
                ::poll(sockets.data(), sockets.size(), 10);
                for (pollfd& one : sockets) {
                    if (one.fd >= 0 && one.revents == 0) continue;
                    if (one.fd >= 0) ::close(one.fd);
                    one.fd = morvellan_test::connect_loopback(port);
                    one.revents = 0;
                }
            }
        }
        ::close(report[1]);
        char mark = 0;
        if (child > 0 && ::read(report[0], &mark, 1) == 1) other_user = mark == 'u';
        ::close(report[0]);
    }
    ~Flood() {
        if (child <= 0) return;
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
};

TEST(McpRelay, AFloodWithoutTheTokenShutsOutNoHook) {
    set_relay_limits(RelayLimits{});
    const RelayInfo info = morvellan_test::start_relay();
    const std::uint64_t pushed_before = relay_counts().pushed_out;
    Flood flood(info.port);
    ASSERT_GT(flood.child, 0);
    std::cout << "flooding as " << (flood.other_user ? "uid 65534" : "the same user") << "\n";
    const auto deadline = std::chrono::steady_clock::now() + morvellan_test::kRelayHangGuard;
    // The pool is full and the flood renews what is pushed out.
    while ((relay_counts().waiting < 64 || relay_counts().pushed_out < pushed_before + 200) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(relay_counts().waiting, 64);
    // The hook mode's own client, as an agent's helper runs it.
    const std::string variable = json::write_text(json::Value{{"port", info.port}, {"token", info.token}});
    const std::string call = R"({"tool_name":"Bash","tool_input":{"command":"ls"}})";
    std::vector<std::optional<std::string>> replies(20);
    std::vector<std::thread> hooks;
    for (std::size_t i = 0; i < replies.size(); ++i) {
        hooks.emplace_back([&, i] {
            replies[i] = permissions::hook::decide_call(permissions::hook::HookForm::Claude, call, variable.c_str());
        });
    }
    for (std::thread& hook : hooks) hook.join();
    for (const std::optional<std::string>& reply : replies) EXPECT_EQ(reply, "Morvellan is still starting");
}

// Sends the line from another thread (the relay stops reading it) and expects the close.
void expect_cut_off(RelayClient& client, const std::string& line) {
    std::thread sender([&] { (void)client.send_line(line); });
    EXPECT_TRUE(client.closed_silently());
    client.shut_write();
    sender.join();
}

TEST(McpRelay, AFirstLineOverSixteenMebibytesIsCutOff) {
    const RelayInfo info = morvellan_test::start_relay();
    RelayClient client(info.port);
    // The token comes last: the relay must not read that far.
    expect_cut_off(client,
                   "{\"hook\":1,\"pad\":\"" + std::string(17u << 20, 'a') + "\",\"token\":\"" + info.token + "\"}");
}

TEST(McpRelay, AcceptingPausesWhileDescriptorsRunOutAndThenResumes) {
    const RelayInfo info = morvellan_test::start_relay();
    const std::string first = "{\"hook\":1,\"token\":\"" + info.token + "\"}\n";
    {
        // One whole exchange first: the sanitizers' type checks pass on a new type once and need a
        // pipe for it, which they could not make below, so their first pass is not left for then.
        RelayClient warm(info.port);
        ASSERT_TRUE(warm.send_line(first.substr(0, first.size() - 1)));
        ASSERT_TRUE(warm.next_line());
    }
    const std::uint64_t failures_before = relay_counts().accept_failures;
    // Closed by the test once it has let the descriptors go: till then the child keeps asking.
    int released[2];
    ASSERT_EQ(::pipe2(released, O_CLOEXEC), 0);
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlimit saved = limit;
    limit.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    // Every descriptor left is taken, so the relay's accept meets EMFILE.
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    ASSERT_GE(fillers.size(), 8u);
    // The child only makes system calls: other threads may hold the allocator's locks. A connection
    // the relay took in a moment when a descriptor was free (served, or not) is made again, until the
    // test has seen the accepts fail and let the descriptors go.
    const pid_t child = ::fork();
    if (child == 0) {
        // It holds a copy of the relay's listening socket: were the test to die, its connections
        // would wait there for ever.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::close(released[1]);
        for (int i = 0; i < 8; ++i) ::close(fillers[i]);
        for (;;) {
            const int fd = morvellan_test::connect_loopback(info.port);
            if (fd < 0 || ::write(fd, first.data(), first.size()) != static_cast<ssize_t>(first.size())) ::_exit(3);
            char reply[64];
            const ssize_t got = ::read(fd, reply, sizeof reply);
            ::close(fd);
            if (got > 0 && reply[0] != '{') ::_exit(4);
            pollfd let_go{released[0], POLLIN, 0};
            if (got > 0 && ::poll(&let_go, 1, 0) == 1) ::_exit(0);
        }
    }
    ASSERT_GT(child, 0);
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + morvellan_test::kRelayHangGuard;
    while (relay_counts().accept_failures < failures_before + 3 && std::chrono::steady_clock::now() < deadline) {
        // Whatever another thread lets go of is taken again at once.
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
        std::this_thread::sleep_for(2ms);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    const std::uint64_t failures = relay_counts().accept_failures - failures_before;
    for (int fd : fillers) ::close(fd);
    ::close(released[0]);
    ::close(released[1]);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_GE(failures, 3u);
    // Three failed accepts need two pauses between them: no busy loop.
    EXPECT_GE(took, 2 * relay_limits().accept_pause);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

std::size_t subscribers_of(const std::string& server) {
    std::shared_ptr<pool::NotificationSubscribers> subscribers;
    {
        pool::PoolGuard guard = pool::lock_pool();
        auto found = guard.map.find(server);
        if (found == guard.map.end()) return 0;
        subscribers = found->second->subscribers;
    }
    std::lock_guard guard(subscribers->lock);
    return subscribers->senders.size();
}

bool subscribers_become(const std::string& server, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + morvellan_test::kRelayHangGuard;
    while (subscribers_of(server) != count && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    return subscribers_of(server) == count;
}

TEST(McpRelay, AClientThatStopsReadingIsCutOffAndNoClientIsKeptAfterItsEnd) {
    MV_IN_OWN_PROCESS();
    const RelayInfo info = morvellan_test::start_relay();
    morvellan_test::pool_servers({{"flooded", morvellan_test::relay_stand_in()}});
    {
        RelayClient gone = open_mcp(info, {{"server", "flooded"}});
        ASSERT_TRUE(subscribers_become("flooded", 1));
    }
    // Let go when it closes, not at the server's next notification.
    ASSERT_TRUE(subscribers_become("flooded", 0));
    RelayClient idle = open_mcp(info, {{"server", "flooded"}});
    RelayClient caller = open_mcp(info, {{"server", "flooded"}});
    ASSERT_TRUE(subscribers_become("flooded", 2));
    // About 32 MB: past the bound and whatever the socket buffers hold.
    constexpr int kSent = 30'000;
    ASSERT_TRUE(caller.send_json(tool_call(1, "flood", {{"count", kSent}, {"bytes", 1024}})));
    // The stand-in paces its flood, so a caller that reads is never behind by the bound however
    // fast the stand-in writes; the caller parses only the answer, not each notification.
    int seen = 0;
    for (;;) {
        const std::optional<std::string> line = caller.next_line();
        ASSERT_TRUE(line);
        if (line->find("\"id\":") == std::string::npos) {
            ++seen;
            continue;
        }
        const auto answer = json::parse(*line);
        ASSERT_TRUE(answer);
        EXPECT_EQ(text_of(*answer), "flooded");
        break;
    }
    EXPECT_EQ(seen, kSent);
    // The idle client gets what was under way and then the end.
    LineReader reader(idle.fd());
    std::string line;
    int got = 0;
    LineReader::Got last;
    while ((last = reader.next(line, std::string::npos,
                               std::chrono::steady_clock::now() + morvellan_test::kRelayHangGuard)) ==
               LineReader::Got::Line &&
           got < kSent)
        ++got;
    EXPECT_TRUE(last == LineReader::Got::End || last == LineReader::Got::Error) << static_cast<int>(last);
    EXPECT_LT(got, kSent);
    EXPECT_TRUE(subscribers_become("flooded", 1));
    caller.close();
    EXPECT_TRUE(subscribers_become("flooded", 0));
}

TEST(McpRelay, ALineOverSixtyFourMebibytesEndsTheConnection) {
    const RelayInfo info = morvellan_test::start_relay();
    RelayClient client = open_mcp(info, {{"server", "nope"}});
    // Before the cut the relay would read it whole and answer.
    expect_cut_off(
        client, R"({"id":1,"jsonrpc":"2.0","method":"ping","params":{"pad":")" + std::string(65u << 20, 'a') + "\"}}");
}

TEST(McpRelay, AConnectionHasAtMostSixtyFourRequestsInFlight) {
    const RelayInfo info = morvellan_test::start_relay();
    morvellan_test::register_test_tool_handler();
    auto& held = morvellan_test::held_calls();
    int ended_before = 0;
    {
        std::lock_guard guard(held.lock);
        ended_before = held.ended;
    }
    RelayClient client = open_mcp(info, {{"server", "morvellan"}, {"thread", "c"}});
    std::vector<CancelCheck> checks;
    for (int n = 1000; n < 1064; ++n) ASSERT_TRUE(client.send_json(tool_call(n, "hold", {{"n", n}})));
    for (int n = 1000; n < 1064; ++n) checks.push_back(held.wait_for(n));
    ASSERT_TRUE(client.send_json(tool_call(2000, "echo")));
    EXPECT_EQ(client.next(), error_reply(2000, std::string(kTooManyRequests)));
    // One ends, and there is room for one more.
    ASSERT_TRUE(client.send_json(
        {{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 1000}}}}));
    auto cancelled = client.next();
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(text_of(*cancelled), "cancelled 1000");
    ASSERT_TRUE(client.send_json(tool_call(2001, "echo")));
    auto echoed = client.next();
    ASSERT_TRUE(echoed);
    EXPECT_EQ(text_of(*echoed), "c:echo:{}");
    client.close();
    std::unique_lock guard(held.lock);
    EXPECT_TRUE(
        held.changed.wait_for(guard, morvellan_test::kRelayHangGuard, [&] { return held.ended >= ended_before + 64; }));
}

TEST(McpRelay, AStalledCallHoldsUpNoOtherServerListingOrSave) {
    MV_IN_OWN_PROCESS();
    const RelayInfo info = morvellan_test::start_relay();
    morvellan_test::pool_servers(
        {{"slow", morvellan_test::relay_stand_in()}, {"fast", morvellan_test::relay_stand_in()}});
    RelayClient slow = open_mcp(info, {{"server", "slow"}});
    ASSERT_TRUE(slow.send_json(tool_call(1, "stall")));
    // The stalled call is under way once the server has seen it.
    RelayClient probe = open_mcp(info, {{"server", "slow"}});
    const auto deadline = std::chrono::steady_clock::now() + morvellan_test::kRelayHangGuard;
    for (int id = 1;; ++id) {
        ASSERT_TRUE(probe.send_json(tool_call(id, "count")));
        auto seen = probe.next();
        ASSERT_TRUE(seen);
        if (json::parse(text_of(*seen)).value()["requests"].get<int>() >= 4) break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    }
    RelayClient fast = open_mcp(info, {{"server", "fast"}});
    ASSERT_TRUE(fast.send_json(tool_call(1, "echo")));
    auto echoed = fast.next();
    ASSERT_TRUE(echoed);
    EXPECT_EQ(json::parse(text_of(*echoed)).value()["name"], "echo");
    EXPECT_EQ(pool::api_turn_tools(false, false).size(), 12u);
    auto third = morvellan_test::relay_stand_in();
    third.disabled = true;
    EXPECT_TRUE(config::save_server("third", std::nullopt, third).ok());
    // The stalled call ends when its client cancels it; the server is told.
    ASSERT_TRUE(
        slow.send_json({{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 1}}}}));
    auto ended = slow.next();
    ASSERT_TRUE(ended);
    EXPECT_EQ((*ended)["id"], 1);
    EXPECT_TRUE(ended->contains("error")) << ended->dump();
}

}  // namespace
}  // namespace morvellan_server::provider::mcp::relay
