// The "--mcp-proxy" helper mode of this very test binary: its argument and relay-file checks and
// exit codes, the lines it copies both ways unread, and a real relay closing on it.
#include "provider/mcp/relay/proxy.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "provider/mcp/relay/relay_support.h"
#include "support/fifo_guard.h"
#include "system/os_error.h"
#include "system/process/process.h"
#include "system/write_all.h"

namespace morvellan_server::provider::mcp::relay {
namespace {

using morvellan_test::kRelayHangGuard;
namespace process = system::process;

struct Ran {
    int code = -1;
    std::string out;
    std::string err;
};

// This binary as the proxy on these arguments, its three streams piped.
process::Command proxy_command(const std::vector<std::string>& args) {
    process::Command command;
    command.program = std::filesystem::read_symlink("/proc/self/exe").string();
    command.args = {"--mcp-proxy"};
    command.args.insert(command.args.end(), args.begin(), args.end());
    command.stdin_stream = process::PipeStream{};
    command.stdout_stream = process::PipeStream{};
    command.stderr_stream = process::PipeStream{};
    return command;
}

// Runs this binary as the proxy on `input`, with what it wrote and its exit code.
Ran run_proxy(const std::vector<std::string>& args, const std::string& input) {
    Result<process::Child> child = process::spawn(proxy_command(args));
    if (!child) return {};
    Ran ran;
    std::thread writer([&, in = std::move(child->stdin_pipe())]() mutable {
        (void)process::write_all(in, input);
        in.reset();
    });
    std::thread err_reader([&] { ran.err = morvellan_test::read_to_end(child->stderr_pipe()); });
    ran.out = morvellan_test::read_to_end(child->stdout_pipe());
    err_reader.join();
    writer.join();
    auto status = child->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kRelayHangGuard));
    if (status && *status && (*status)->code) ran.code = *(*status)->code;
    return ran;
}

std::filesystem::path relay_file(const std::string& text) {
    const std::filesystem::path path = morvellan_test::test_dir() / "relay.json";
    morvellan_test::write_file(path, text);
    return path;
}

// A port nobody listens on.
std::uint16_t closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

TEST(McpProxy, RefusesBeforeTheRelayWithItsExitCodes) {
    const std::string file = relay_file("{\"port\":1}").string();
    const std::string missing = (morvellan_test::test_dir() / "nothing.json").string();
    const std::string usage = "Usage: --mcp-proxy <relay file> <server> [thread]\n";
    const std::string no_port = "Morvellan's relay file names no port\n";
    const std::string not_running = "Morvellan is not running\n";
    const struct {
        std::string file_text;  // written to the relay file first, when not empty
        std::vector<std::string> args;
        int code;
        std::string err;
    } cases[] = {
        {"", {file}, 2, usage},
        {"", {file, "s", "t", "extra"}, 2, usage},
        {"", {}, 2, usage},
        {"{\"port\":70000,\"token\":\"t\"}", {file, "s"}, 1, no_port},
        {"{\"port\":-1,\"token\":\"t\"}", {file, "s"}, 1, no_port},
        {"{\"port\":80.5,\"token\":\"t\"}", {file, "s"}, 1, no_port},
        {"{\"port\":\"80\",\"token\":\"t\"}", {file, "s"}, 1, no_port},
        {"{\"token\":\"t\"}", {file, "s"}, 1, no_port},
        {"[1]", {file, "s"}, 1, no_port},
        {"", {missing, "s"}, 1, not_running},
        {"port=1", {file, "s"}, 1, not_running},
        {"{\"port\":" + std::to_string(closed_port()) + "}",
         {file, "s"},
         1,
         "Could not reach Morvellan: " + system::os_error_text(ECONNREFUSED) + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file_text + " / " + std::to_string(c.args.size()));
        if (!c.file_text.empty()) relay_file(c.file_text);
        const Ran ran = run_proxy(c.args, "");
        EXPECT_EQ(ran.code, c.code);
        EXPECT_EQ(ran.err, c.err);
        EXPECT_EQ(ran.out, "");
    }
}

// A FIFO in the relay file's place, with nobody writing to it, is no relay file: the proxy says so
// at once instead of waiting for a writer.
TEST(McpProxy, ARelayFileThatIsAFifoIsNotWaitedOn) {
    const std::filesystem::path fifo = morvellan_test::test_dir() / "relay.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Ran ran;
    EXPECT_TRUE(morvellan_test::returns_despite_fifo(fifo, [&] { ran = run_proxy({fifo.string(), "s"}, ""); }));
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.err, "Morvellan is not running\n");
    EXPECT_EQ(ran.out, "");
}

TEST(McpProxy, CopiesLinesBothWaysUnread) {
    // The test plays the relay on a listener of its own.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string file =
        relay_file("{\"port\":" + std::to_string(ntohs(address.sin_port)) + ",\"token\":[\"any\",1]}").string();
    std::string received;
    std::thread relay([&] {
        process::Fd connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        // Everything up to the proxy's half-close, then lines back, a CRLF one among them.
        received = morvellan_test::read_to_end(connection);
        (void)system::write_all(connection.get(), "one\r\n{\"jsonrpc\":\"2.0\"}\n\nlast");
    });
    const std::string big(1u << 20, 'b');
    const Ran ran = run_proxy({file, "srv"}, "a\r\n" + big + "\n\nnot json {\nc");
    relay.join();
    ::close(listener);
    EXPECT_EQ(ran.code, 0);
    EXPECT_EQ(ran.err, "");
    EXPECT_EQ(received,
              "{\"server\":\"srv\",\"thread\":null,\"token\":[\"any\",1]}\na\n" + big + "\n\nnot json {\nc\n");
    EXPECT_EQ(ran.out, "one\n{\"jsonrpc\":\"2.0\"}\n\nlast\n");
}

TEST(McpProxy, EndsWithZeroWhenTheRealRelayCloses) {
    const RelayInfo info = morvellan_test::start_relay();
    morvellan_test::register_test_tool_handler();
    const std::string file = relay_file_path().string();
    // Standard input closed at once on a chat connection: the relay sees the end and closes.
    Ran ran = run_proxy({file, "morvellan", "chat"}, "");
    EXPECT_EQ(ran.code, 0);
    EXPECT_EQ(ran.out, "");
    // An empty chat id is still a chat: the own server answers for it.
    ran = run_proxy({file, "ignored", ""}, json::write_text(morvellan_test::tool_call(1, "echo")) + "\n");
    EXPECT_EQ(ran.code, 0);
    EXPECT_EQ(ran.out,
              R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":":echo:{}","type":"text"}],"isError":false}})"
              "\n");
    // A file without a token: "token": null, refused without a word.
    const std::string tokenless = relay_file("{\"port\":" + std::to_string(info.port) + "}").string();
    ran = run_proxy({tokenless, "morvellan", "chat"}, json::write_text(morvellan_test::request(1, "ping")) + "\n");
    EXPECT_EQ(ran.code, 0);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, "");
}

// A proxy still open both ways, its first request answered so the relay holds its connection.
struct OpenProxy {
    explicit OpenProxy(const std::vector<std::string>& args) {
        process::Command command = proxy_command(args);
        command.stderr_stream = process::NullStream{};
        Result<process::Child> spawned = process::spawn(command);
        EXPECT_TRUE(spawned) << spawned.error();
        if (!spawned) return;
        child.emplace(std::move(spawned).value());
        lines.emplace(child->stdout_pipe().get());
    }
    std::optional<std::string> ask(int id) {
        if (!child ||
            !process::write_all(child->stdin_pipe(), json::write_text(morvellan_test::tool_call(id, "echo")) + "\n"))
            return std::nullopt;
        std::string line;
        if (lines->next(line, std::string::npos, std::chrono::steady_clock::now() + kRelayHangGuard) !=
            LineReader::Got::Line)
            return std::nullopt;
        return line;
    }
    // The exit code, or -1 when it did not exit within the guard.
    int exit_code() {
        if (!child) return -1;
        auto status = child->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kRelayHangGuard));
        return status && *status && (*status)->code ? *(*status)->code : -1;
    }
    std::optional<process::Child> child;
    std::optional<LineReader> lines;
};

TEST(McpProxy, EndsWithZeroWhenItsChatsConnectionsAreEnded) {
    const RelayInfo info = morvellan_test::start_relay();
    morvellan_test::register_test_tool_handler();
    const std::string file =
        relay_file(json::write_text(json::Value{{"port", info.port}, {"token", info.token}})).string();
    OpenProxy mine({file, "morvellan", "c"});
    OpenProxy other({file, "morvellan", "d"});
    ASSERT_TRUE(mine.ask(1));
    ASSERT_TRUE(other.ask(1));
    end_chat_connections("c");
    // Its input still open, the chat's proxy ends; another chat's goes on.
    EXPECT_EQ(mine.exit_code(), 0);
    EXPECT_TRUE(other.ask(2));
    ASSERT_TRUE(other.child);
    other.child->stdin_pipe().reset();
    EXPECT_EQ(other.exit_code(), 0);
}

// Codex ends an MCP server by its process group and waits while the group has a member, the exited
// child it has not reaped yet among them: the proxy leaves its group before it exits.
TEST(McpProxy, LeavesItsProcessGroupBeforeItExits) {
    const RelayInfo info = morvellan_test::start_relay();
    morvellan_test::register_test_tool_handler();
    const std::string file =
        relay_file(json::write_text(json::Value{{"port", info.port}, {"token", info.token}})).string();
    OpenProxy proxy({file, "morvellan", "c"});
    ASSERT_TRUE(proxy.ask(1));
    const pid_t pid = proxy.child->pid();
    ASSERT_EQ(::getpgid(pid), pid);
    end_chat_connections("c");
    // Exited and not reaped, as the CLI finds it.
    siginfo_t exited{};
    const auto deadline = std::chrono::steady_clock::now() + kRelayHangGuard;
    while (exited.si_pid != pid && std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &exited, WEXITED | WNOWAIT | WNOHANG), 0);
        if (exited.si_pid != pid) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(exited.si_pid, pid) << "the proxy did not exit";
    errno = 0;
    EXPECT_EQ(::kill(-pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(proxy.exit_code(), 0);
}

}  // namespace
}  // namespace morvellan_server::provider::mcp::relay
