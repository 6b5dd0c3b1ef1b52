#include "permissions/hook/hook.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "json/value.h"
#include "provider/mcp/relay/relay_info.h"
#include "provider/turn/kinds.h"
#include "support/fifo_guard.h"
#include "support/test_dir.h"
#include "system/process/process.h"
#include "system/write_all.h"

namespace morvellan_server::permissions::hook {
namespace {

using morvellan_test::test_dir;
using settings::PermissionKind;

const std::string kDeny =
    R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":")";

std::string claude_deny(std::string_view reason) { return kDeny + std::string(reason) + "\"}}"; }

// A socket listening on 127.0.0.1 at a port the system picks, and that port.
std::pair<int, std::uint16_t> listen_on_loopback(int backlog) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::listen(fd, backlog);
    return {fd, ntohs(address.sin_port)};
}

// A relay on 127.0.0.1 that answers every connection with one scripted reply (none: it closes at
// once) after reading the request line, and keeps what it read.
class StandinRelay {
public:
    explicit StandinRelay(std::optional<std::string> reply) : reply_(std::move(reply)) {
        std::tie(fd_, port_) = listen_on_loopback(8);
        thread_ = std::thread([this] { serve(); });
    }
    ~StandinRelay() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void serve() {
        while (!stop_) {
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            std::string line;
            char c = 0;
            while (::recv(client, &c, 1, 0) == 1 && c != '\n') line += c;
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(line);
            }
            if (reply_) (void)system::write_all(client, *reply_ + "\n");
            ::close(client);
        }
    }

    std::optional<std::string> reply_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
};

std::string env_for(std::uint16_t port, std::string_view token = "tok") {
    return json::write_text(
        json::Value{{"port", port}, {"root", "/r"}, {"thread", "c1"}, {"token", std::string(token)}});
}

struct HookRun {
    std::string output;
    std::optional<int> code;
};

// The mode as a process of its own: this test program dispatches --permission-hook as the entry does.
HookRun run_hook(std::string_view form, const std::string& input, const std::optional<std::string>& variable) {
    system::process::Command command;
    command.program = std::filesystem::read_symlink("/proc/self/exe").string();
    command.args = {"--permission-hook", std::string(form)};
    if (variable)
        command.set_env(std::string(kHookVar), *variable);
    else
        command.remove_env(std::string(kHookVar));
    command.stdin_stream = system::process::PipeStream{};
    command.stdout_stream = system::process::PipeStream{};
    auto child = system::process::spawn(command);
    if (!child) return {"spawn failed: " + child.error(), std::nullopt};
    (void)system::write_all(child->stdin_pipe().get(), input);
    child->stdin_pipe().reset();
    HookRun run;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(child->stdout_pipe().get(), buffer, sizeof buffer)) > 0)
        run.output.append(buffer, static_cast<std::size_t>(n));
    if (auto status = child->wait()) run.code = status->code;
    return run;
}

const std::string kBash = R"({"tool_name":"Bash","tool_input":{"command":"ls -la"},"hook_event_name":"PreToolUse"})";

TEST(PermissionHookProcess, TheRelaysReplyBecomesTheCliForm) {
    const std::string no_answer = claude_deny(kNoAnswer);
    const struct {
        std::optional<std::string> reply;
        std::string output;
    } cases[] = {
        {R"({"deny":null})", ""},
        {R"({"deny":"not here"})", claude_deny("not here")},
        // Only the two forms count; anything else refuses.
        {R"({})", no_answer},
        {R"({"deny":5})", no_answer},
        {R"([])", no_answer},
        {R"("x")", no_answer},
        {"not json", no_answer},
        {"", no_answer},
        {std::nullopt, no_answer},  // closed without a line, each time it is asked
    };
    for (const auto& c : cases) {
        StandinRelay relay(c.reply);
        const HookRun run = run_hook("claude", kBash, env_for(relay.port()));
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(run.output, c.output) << c.reply.value_or("(closed)");
        ASSERT_EQ(relay.requests().size(), c.reply ? 1u : static_cast<std::size_t>(kClosedTries));
    }
}

TEST(PermissionHookProcess, SendsOneCompactRequestLine) {
    StandinRelay relay(R"({"deny":null})");
    ASSERT_EQ(run_hook("claude", kBash, env_for(relay.port(), "secret")).output, "");
    ASSERT_EQ(relay.requests().size(), 1u);
    EXPECT_EQ(relay.requests()[0],
              R"({"hook":{"detail":"ls -la","kind":"command","resources":["ls -la"],"root":"/r","thread":"c1",)"
              R"("title":"Run command"},"token":"secret"})");
}

TEST(PermissionHookProcess, AntigravityAndCodexForms) {
    StandinRelay allow(R"({"deny":null})");
    StandinRelay deny(R"({"deny":"X"})");
    const std::string antigravity = R"({"toolCall":{"name":"run_command","args":{"CommandLine":"make"}}})";
    EXPECT_EQ(run_hook("antigravity", antigravity, env_for(allow.port())).output, R"({"decision":"allow"})");
    EXPECT_EQ(run_hook("antigravity", antigravity, env_for(deny.port())).output, R"({"decision":"deny","reason":"X"})");
    EXPECT_EQ(run_hook("codex", kBash, env_for(deny.port())).output, claude_deny("X"));
    // No argument, or one naming no form: the Antigravity form.
    EXPECT_EQ(run_hook("", antigravity, env_for(deny.port())).output, R"({"decision":"deny","reason":"X"})");
}

TEST(PermissionHookProcess, WithoutARelayAskedOrReachable) {
    StandinRelay relay(R"({"deny":"never"})");
    // No variable: the relay was not running at launch, so nothing is checked.
    EXPECT_EQ(run_hook("claude", kBash, std::nullopt).output, "");
    EXPECT_EQ(run_hook("antigravity", R"({"toolCall":{"name":"shell","args":{"command":"x"}}})", std::nullopt).output,
              R"({"decision":"allow"})");
    // A tool the rules know nothing about is not asked about.
    EXPECT_EQ(run_hook("claude", R"({"tool_name":"TodoWrite","tool_input":{}})", env_for(relay.port())).output, "");
    EXPECT_TRUE(relay.requests().empty());

    const std::string no_answer = claude_deny(kNoAnswer);
    const std::string unreadable = claude_deny(kUnreadable);
    const struct {
        std::string what;
        std::string input;
        std::string variable;
        std::string output;
    } cases[] = {
        {"variable not JSON", kBash, "{port", no_answer},
        {"variable not an object", kBash, "[1]", no_answer},
        {"port out of range", kBash, R"({"port":70000,"token":"t"})", no_answer},
        {"neither port nor relay file", kBash, R"({"port":-1,"token":"t"})", no_answer},
        {"relay file missing", kBash, R"({"relay":"/nonexistent/relay.json"})", no_answer},
        {"input not UTF-8", "{\"tool_name\":\"Bash\",\"tool_input\":{\"command\":\"\xff\"}}", env_for(relay.port()),
         unreadable},
        {"input not JSON", "Bash ls", env_for(relay.port()), unreadable},
        {"input not an object", "[]", env_for(relay.port()), unreadable},
        {"input empty", "", env_for(relay.port()), unreadable},
    };
    for (const auto& c : cases) EXPECT_EQ(run_hook("claude", c.input, c.variable).output, c.output) << c.what;
    EXPECT_TRUE(relay.requests().empty());
}

TEST(PermissionHookProcess, RelayNotListeningRefuses) {
    std::uint16_t port = 0;
    {
        StandinRelay gone(std::nullopt);
        port = gone.port();
    }
    EXPECT_EQ(run_hook("claude", kBash, env_for(port)).output, claude_deny(kNoAnswer));
}

TEST(PermissionHookProcess, RelayFileGivesPortAndTokenTheVariableTheChat) {
    StandinRelay relay(R"({"deny":null})");
    const auto file = test_dir() / "mcp-relay.json";
    std::ofstream(file) << json::write_text(json::Value{{"port", relay.port()}, {"token", "from-file"}});
    const std::string variable =
        json::write_text(json::Value{{"relay", file.string()}, {"thread", "c9"}, {"root", "/w"}});
    EXPECT_EQ(run_hook("claude", kBash, variable).output, "");
    ASSERT_EQ(relay.requests().size(), 1u);
    auto sent = json::parse(relay.requests()[0]);
    ASSERT_TRUE(sent);
    EXPECT_EQ((*sent)["token"], "from-file");
    EXPECT_EQ((*sent)["hook"]["thread"], "c9");
    EXPECT_EQ((*sent)["hook"]["root"], "/w");
}

TEST(PermissionHookProcess, ARelayFileThatIsNoFileRefuses) {
    StandinRelay relay(R"({"deny":null})");
    const auto folder = test_dir() / "relay-folder";
    std::filesystem::create_directories(folder);
    const auto link = test_dir() / "relay-link.json";
    std::filesystem::create_directory_symlink(folder, link);
    // Nobody writes to it: waiting for a writer would hang the hook until the CLI gives up on it.
    const auto fifo = test_dir() / "relay.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string no_answer = claude_deny(kNoAnswer);
    for (const auto& path : {folder, link, fifo}) {
        const std::string variable = json::write_text(json::Value{{"relay", path.string()}, {"thread", "c1"}});
        HookRun run;
        EXPECT_TRUE(morvellan_test::returns_despite_fifo(fifo, [&] { run = run_hook("claude", kBash, variable); }))
            << path;
        EXPECT_EQ(run.code, 0) << path;
        EXPECT_EQ(run.output, no_answer) << path;
    }
    EXPECT_TRUE(relay.requests().empty());
}

// A relay that sends one line without end, as long as the hook keeps reading.
TEST(PermissionHookProcess, AReplyWithoutEndRefusesWithoutReadingItAll) {
    const auto [listener, port] = listen_on_loopback(1);
    constexpr std::size_t kOffered = std::size_t{64} << 20;
    std::size_t sent = 0;
    std::thread flood([&] {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        const std::string chunk(std::size_t{1} << 16, 'a');
        const std::string start = R"({"deny":")";
        if (system::write_all(client, start)) {
            while (sent < kOffered && system::write_all(client, chunk)) sent += chunk.size();
        }
        ::close(client);
    });
    const HookRun run = run_hook("claude", kBash, env_for(port));
    flood.join();
    ::close(listener);
    EXPECT_EQ(run.output, claude_deny(kNoAnswer));
    // The hook stopped reading long before the end: it gave up, it did not take it all in.
    EXPECT_LT(sent, kOffered);
}

// A relay that closes without reading, as the real one does past its first-line limit.
TEST(PermissionHookProcess, ARelayThatClosesWhileTheRequestIsWrittenRefuses) {
    const auto [listener, port] = listen_on_loopback(1);
    std::thread closer([&] {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        char some[4096];
        (void)::recv(client, some, sizeof some, 0);
        ::close(client);  // unread bytes left: the hook's next write meets a reset
    });
    // Far more than the socket's buffers hold, so the writing is still going on at the close.
    const std::string input = json::write_text(
        json::Value{{"tool_name", "Bash"}, {"tool_input", {{"command", std::string(std::size_t{32} << 20, 'a')}}}});
    const HookRun run = run_hook("claude", input, env_for(port));
    closer.join();
    ::close(listener);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.output, claude_deny(kNoAnswer));
}

TEST(PermissionHookProcess, AMebibyteCommandTravelsAsOneLine) {
    StandinRelay relay(R"({"deny":null})");
    std::string command(1 << 20, 'a');
    for (std::size_t i = 0; i < command.size(); i += 1000) command[i] = '\n';
    const std::string input =
        json::write_text(json::Value{{"tool_name", "Bash"}, {"tool_input", {{"command", command}}}});
    EXPECT_EQ(run_hook("claude", input, env_for(relay.port())).output, "");
    ASSERT_EQ(relay.requests().size(), 1u);
    auto sent = json::parse(relay.requests()[0]);
    ASSERT_TRUE(sent);
    EXPECT_EQ((*sent)["hook"]["detail"], command);
    EXPECT_EQ((*sent)["hook"]["resources"][0], command);
}

std::optional<HookCall> describe(HookForm form, std::string_view payload, std::string_view root = "/root") {
    auto value = json::parse(payload);
    if (!value) return std::nullopt;
    return describe_call(form, *value, root);
}

HookCall call(PermissionKind kind, std::vector<std::string> resources, std::string title, std::string detail) {
    return {PermissionCall{.resources = std::move(resources), .kind = kind}, std::move(title), std::move(detail)};
}

TEST(PermissionHookDescribe, EachFormsCalls) {
    using enum HookForm;
    const struct {
        HookForm form;
        std::string payload;
        std::optional<HookCall> expected;
    } cases[] = {
        {Claude, R"({"tool_name":"TodoWrite","tool_input":{}})", std::nullopt},
        {Claude, R"({"tool_input":{}})", std::nullopt},
        {Claude, R"({"tool_name":"Monitor","tool_input":{"command":"tail -f x"}})",
         call(PermissionKind::Command, {"tail -f x"}, "Run command", "tail -f x")},
        {Claude, R"({"tool_name":"Grep","tool_input":{"pattern":"p"}})",
         call(PermissionKind::Folder, {"/root"}, "Read outside the project", "/root")},
        {Claude, R"({"tool_name":"mcp__github__create_issue","tool_input":{"title":"t"}})",
         call(PermissionKind::Mcp, {"github/create_issue"}, "Use github__create_issue", R"({"title":"t"})")},
        // Claude rewrites the server's name; the payload names it.
        {Claude, R"({"tool_name":"mcp__e_v_x__echo","tool_input":{},"mcp_server":{"name":"e.v x"}})",
         call(PermissionKind::Mcp, {"e.v x/echo"}, "Use e_v_x__echo", "{}")},
        {Claude, R"({"tool_name":"mcp__my__srv__echo","tool_input":{},"mcp_server":{"name":"my__srv"}})",
         call(PermissionKind::Mcp, {"my__srv/echo"}, "Use my__srv__echo", "{}")},
        {Codex,
         R"({"tool_name":"apply_patch","tool_input":{"command":"*** Add File: a.txt\n","patch":"*** Add File: b"}})",
         call(PermissionKind::Edit, {"a.txt"}, "Edit files", "a.txt")},
        {Codex, R"({"tool_name":"apply_patch","tool_input":{}})", std::nullopt},
        {Codex, R"({"tool_name":"Bash","tool_input":{"command":["echo","a b"]}})",
         call(PermissionKind::Command, {"'echo' 'a b'"}, "Run command", "'echo' 'a b'")},
        {Codex, R"({"tool_name":"mcp__github__create_issue","tool_input":{}})",
         call(PermissionKind::Mcp, {"github/create_issue"}, "Use create_issue from github", "{}")},
        {Codex, R"({"tool_name":"mcp__nounderscores","tool_input":{}})", std::nullopt},
        {Codex, R"({"tool_name":"bash","tool_input":{"command":"ls"}})", std::nullopt},
        {Antigravity, R"({"toolCall":{"name":"read_file","args":{"AbsolutePath":"/home/u/work/notes.txt"}}})",
         call(PermissionKind::Folder, {"/home/u/work"}, "Read outside the project", "/home/u/work/notes.txt")},
        {Antigravity, R"({"toolCall":{"name":"list_dir","args":{"DirectoryPath":"/home/u/work"}}})",
         call(PermissionKind::Folder, {"/home/u/work"}, "Read outside the project", "/home/u/work")},
        {Antigravity, R"({"toolCall":{"name":"view_file","args":{"path":"notes.txt"}}})",
         call(PermissionKind::Folder, {}, "Read outside the project", "notes.txt")},
        {Antigravity, R"({"toolCall":{"name":"view_file","args":{"path":"/"}}})",
         call(PermissionKind::Folder, {"/"}, "Read outside the project", "/")},
        {Antigravity, R"({"toolCall":{"name":"run_command","args":{"CommandLine":5,"command":"make"}}})",
         call(PermissionKind::Command, {"make"}, "Run command", "make")},
        {Antigravity, R"({"toolCall":{"name":"run_command","args":{"CommandLine":"  "}}})",
         call(PermissionKind::Command, {}, "Run command", "  ")},
        {Antigravity, R"({"toolCall":{"name":"read_url","args":{"URL":"https://e.x"}}})",
         call(PermissionKind::Web, {"https://e.x"}, "Fetch a web page", "https://e.x")},
        {Antigravity, R"({"toolCall":{"name":"mcp__github__create_issue","args":{"a":1}}})",
         call(PermissionKind::Mcp, {"github/create_issue"}, "Use create_issue from github", R"({"a":1})")},
        {Antigravity, R"({"toolCall":{"name":"edit_file","args":{}}})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(c.form, c.payload), c.expected) << c.payload;
}

TEST(PermissionHookEnv, OnlyWhileTheRelayRunsAndOnlyForHookedKinds) {
    provider::mcp::relay::set_relay_info(std::nullopt);
    EXPECT_TRUE(hook_env(types::AgentKind::Claude, "c", "/r").empty());
    provider::mcp::relay::set_relay_info(provider::mcp::relay::RelayInfo{4242, "tok"});
    const EnvPairs expected = {
        {"MORVELLAN_PERMISSION_HOOK", R"({"port":4242,"root":"/r","thread":"c","token":"tok"})"}};
    for (auto kind : {types::AgentKind::Claude, types::AgentKind::Codex, types::AgentKind::Antigravity})
        EXPECT_EQ(hook_env(kind, "c", "/r"), expected);
    for (auto kind : {types::AgentKind::OpenCode, types::AgentKind::Api})
        EXPECT_TRUE(hook_env(kind, "c", "/r").empty());
    EXPECT_EQ(redacted_env(expected[0].second), R"({"port":4242,"root":"/r","thread":"c","token":"[redacted]"})");
    provider::mcp::relay::set_relay_info(std::nullopt);
}

// The argument is a kind's text; its description, not the text, says which form the CLI speaks.
TEST(PermissionHookForm, FromTheKindsDescription) {
    using provider::turn::PermissionHook;
    using types::AgentKind;
    const std::pair<std::optional<std::string_view>, HookForm> own[] = {
        {"claude", HookForm::Claude},
        {"codex", HookForm::Codex},
        {"antigravity", HookForm::Antigravity},
        {"opencode", HookForm::Antigravity},
        {"api", HookForm::Antigravity},
        {"gemini", HookForm::Antigravity},
        {"Claude", HookForm::Antigravity},
        {"claude ", HookForm::Antigravity},
        {"", HookForm::Antigravity},
        {std::nullopt, HookForm::Antigravity},
    };
    for (const auto& [argument, form] : own) EXPECT_EQ(form_of(argument), form) << argument.value_or("(none)");

    const auto describe_as = [](AgentKind kind, PermissionHook hook) {
        provider::turn::KindTraits traits = provider::turn::kind_traits(kind);
        traits.permission_hook = hook;
        provider::turn::install(kind, {.traits = std::move(traits)});
    };
    describe_as(AgentKind::OpenCode, PermissionHook::CodexTools);
    describe_as(AgentKind::Claude, PermissionHook::Decision);
    describe_as(AgentKind::Antigravity, PermissionHook::ClaudeTools);
    EXPECT_EQ(form_of("opencode"), HookForm::Codex);
    EXPECT_EQ(form_of("claude"), HookForm::Antigravity);
    EXPECT_EQ(form_of("antigravity"), HookForm::Claude);
    EXPECT_EQ(write_reply(AgentKind::Claude, std::nullopt), R"({"decision":"allow"})");
    EXPECT_EQ(write_reply(AgentKind::Antigravity, std::nullopt), "");
    for (auto kind : {AgentKind::OpenCode, AgentKind::Claude, AgentKind::Antigravity})
        provider::turn::install(kind, {});
}

TEST(PermissionHookReply, FormsByKind) {
    EXPECT_EQ(write_reply(types::AgentKind::Claude, std::nullopt), "");
    EXPECT_EQ(write_reply(types::AgentKind::Codex, std::string("r")), claude_deny("r"));
    EXPECT_EQ(write_reply(types::AgentKind::Antigravity, std::nullopt), R"({"decision":"allow"})");
    EXPECT_EQ(write_reply(types::AgentKind::Antigravity, std::string("r")), R"({"decision":"deny","reason":"r"})");
    EXPECT_EQ(write_reply(types::AgentKind::OpenCode, std::string("r")), claude_deny("r"));
}

}  // namespace
}  // namespace morvellan_server::permissions::hook
