#include "provider/hooks/codex.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "json/value.h"
#include "provider/hooks/commands.h"
#include "provider/hooks/hook_cases.h"
#include "provider/mcp/relay/relay_info.h"
#include "provider/mcp/reply_reader.h"
#include "provider/probe/configured_paths.h"
#include "provider/probe/locator.h"
#include "support/log_capture.h"
#include "support/peers.h"
#include "support/result_assert.h"
#include "support/scoped_env.h"
#include "support/test_dir.h"
#include "system/helpers.h"

namespace morvellan_server::provider::hooks {
namespace {

namespace fs = std::filesystem;
using types::AgentHook;
using types::AgentKind;
using types::HookEvent;

constexpr const char* kRelayWarning =
    "[warning] morvellan_server::provider::hooks: Morvellan's permission relay is not running, so Codex runs without "
    "Morvellan's permission rules\n";
constexpr const char* kListWarning =
    "[warning] morvellan_server::provider::hooks: Codex did not list Morvellan's hooks, so deny rules are not enforced "
    "and plugin hooks do not run\n";

std::string permission_override() {
    return "hooks.PreToolUse=[{matcher=\"^(Bash|apply_patch|mcp__.*)$\",hooks=[{type=\"command\",timeout=86400,"
           "command=" +
           toml_string(*self_command(AgentKind::Codex, {"--permission-hook", "codex"})) + "}]}]";
}

std::size_t line_count(const fs::path& file) {
    const std::string text = morvellan_test::read_file(file);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

class CodexHooks : public ::testing::Test {
protected:
    void TearDown() override {
        mcp::relay::set_relay_info(std::nullopt);
        probe::set_configured_paths({});
    }
    void relay_on() { mcp::relay::set_relay_info(mcp::relay::RelayInfo{4711, "secret-token"}); }
    // A stand-in Codex that counts its starts, answers the three lines with `answer` (when given)
    // and then keeps reading.
    void stand_in(const std::string& answer) {
        std::string body = "echo started >> '" + count.string() +
                           "'\nread a; read b; read c\necho 'not json'\n"
                           "echo '{\"method\":\"configWarning\",\"params\":{}}'\n";
        if (!answer.empty()) body += "echo '" + answer + "'\n";
        body += "cat >/dev/null\n";
        morvellan_test::write_script(script, body);
        probe::set_configured_paths({{AgentKind::Codex, script.string()}});
    }
    fs::path dir = morvellan_test::test_dir();
    fs::path script = dir / "bin/codex";
    fs::path count = dir / "count";
    morvellan_test::StandInInit init;
    // Inherited by every Codex the code under test starts.
    morvellan_test::ScopedEnv mark{"MORVELLAN_TEST_MARK", dir.string()};
};

TEST_F(CodexHooks, NoRelayNoPluginsGivesNothingAndRunsNoCheck) {
    stand_in(R"({"id":2,"result":{"data":[]}})");
    morvellan_test::LogCapture log;
    EXPECT_TRUE(codex_hook_args({}, "/p").empty());
    EXPECT_EQ(log.text(), kRelayWarning);
    EXPECT_FALSE(fs::exists(count));
}

TEST_F(CodexHooks, OverrideTexts) {
    relay_on();
    EXPECT_EQ(codex_hook_overrides({}), std::vector<std::string>{permission_override()});
    // The plugin's group joins the permission group; its matcher is anchored as a whole.
    const auto with_plugin = codex_hook_overrides({command_hook(HookEvent::PreToolUse, "check", "Bash", 9)});
    ASSERT_EQ(with_plugin.size(), 1u);
    EXPECT_EQ(with_plugin[0], permission_override().substr(0, permission_override().size() - 1) +
                                  R"(,{matcher="^(?:Bash)$",hooks=[{type="command",timeout=9,command="check"}]}])");

    mcp::relay::set_relay_info(std::nullopt);
    const auto plugins =
        codex_hook_overrides({command_hook(HookEvent::PostToolUse, "one"), command_hook(HookEvent::SessionStart, "two"),
                              command_hook(HookEvent::PostToolUse, "th\"ree"), command_hook(HookEvent::Stop, "never"),
                              command_hook(HookEvent::UserPromptSubmit, "never")});
    EXPECT_EQ(plugins,
              (std::vector<std::string>{R"(hooks.PostToolUse=[{hooks=[{type="command",timeout=5,command="one"}]},)"
                                        R"({hooks=[{type="command",timeout=5,command="th\"ree"}]}])",
                                        R"(hooks.SessionStart=[{hooks=[{type="command",timeout=5,command="two"}]}])"}));
}

TEST_F(CodexHooks, StateKeepsOnlySessionFlagsHooksInOrder) {
    relay_on();
    stand_in(R"({"id":2,"result":{"data":[{"cwd":"/p","hooks":[)"
             R"({"key":"k1","source":"sessionFlags","currentHash":"sha256:a"},)"
             R"({"key":"other","source":"user","currentHash":"sha256:o"},)"
             R"({"key":"k\"2","source":"sessionFlags","currentHash":"sha256:b"},)"
             R"({"key":"k3","source":"sessionFlags","currentHash":5}]},{"cwd":"/q"}]}})");
    const std::vector<AgentHook> hooks = {command_hook(HookEvent::PostToolUse, "state-test")};
    const auto args = codex_hook_args(hooks, "/p");
    ASSERT_EQ(args.size(), 6u);
    EXPECT_EQ(args[0], "-c");
    EXPECT_EQ(args[1], permission_override());
    EXPECT_EQ(args[4], "-c");
    EXPECT_EQ(args[5], R"(hooks.state={"k1"={trusted_hash="sha256:a"},"k\"2"={trusted_hash="sha256:b"}})");
    // Cached: the same configuration starts no second Codex.
    EXPECT_EQ(codex_hook_args(hooks, "/elsewhere"), args);
    EXPECT_EQ(line_count(count), 1u);
}

TEST_F(CodexHooks, TrustFailuresWarnGiveNothingAndAreCheckedAgain) {
    relay_on();
    const std::pair<const char*, std::string> cases[] = {
        {"never answers", ""},
        {"no data list", R"({"id":2,"result":{"data":{}}})"},
        {"error answer", R"({"id":2,"error":{"code":-1,"message":"no"}})"},
        {"no sessionFlags hook",
         R"({"id":2,"result":{"data":[{"hooks":[{"key":"k","source":"user","currentHash":"h"}]}]}})"},
    };
    int n = 0;
    for (const auto& [name, answer] : cases) {
        SCOPED_TRACE(name);
        fs::remove(count);
        stand_in(answer);
        const std::vector<AgentHook> hooks = {command_hook(HookEvent::PostToolUse, "failure-" + std::to_string(n++))};
        morvellan_test::LogCapture log;
        EXPECT_TRUE(codex_hook_args(hooks, "/p", std::chrono::milliseconds(300)).empty());
        EXPECT_TRUE(codex_hook_args(hooks, "/p", std::chrono::milliseconds(300)).empty());
        EXPECT_EQ(log.text(), std::string(kListWarning) + kListWarning);
        EXPECT_EQ(line_count(count), 2u);
    }
    // Every stand-in, with the `cat` it started, was ended with its tree.
    EXPECT_EQ(morvellan_test::wait_marked_gone(morvellan_test::test_marker(), std::chrono::seconds(30)),
              std::vector<pid_t>());
}

TEST_F(CodexHooks, NotInstalledWarnsAndGivesNothing) {
    relay_on();
    probe::set_configured_paths({{AgentKind::Codex, (dir / "missing/codex").string()}});
    morvellan_test::LogCapture log;
    EXPECT_TRUE(codex_hook_args({command_hook(HookEvent::PostToolUse, "missing")}, "/p").empty());
    EXPECT_EQ(log.text(), kListWarning);
}

TEST_F(CodexHooks, TheRelayTokenNeverReachesTheArgumentsOrTheLog) {
    relay_on();
    stand_in("");
    morvellan_test::LogCapture log;
    const auto overrides = codex_hook_overrides({});
    (void)codex_hook_args({command_hook(HookEvent::PreCompact, "token-test")}, "/p", std::chrono::milliseconds(100));
    for (const auto& text : overrides) EXPECT_EQ(text.find("secret-token"), std::string::npos);
    EXPECT_EQ(log.text().find("secret-token"), std::string::npos);
}

// Against the pinned Codex CLI; skipped when it is not installed.
class RealCodex : public CodexHooks {
protected:
    void SetUp() override {
        MV_REQUIRE_PEER(installed, "codex");
        real = installed;
        // Codex wants its home outside /tmp: a private folder in the build tree.
        const fs::path homes = fs::path(std::getenv("MORVELLAN_PEERS_DIR")).parent_path() / "codex-homes";
        fs::create_directories(homes);
        std::string pattern = (homes / "home-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        home = pattern;
        codex_home.emplace("CODEX_HOME", home.string());
        // A counting wrapper in front of the real CLI.
        morvellan_test::write_script(script,
                                     "echo started >> '" + count.string() + "'\nexec '" + real.string() + "' \"$@\"\n");
        probe::set_configured_paths({{AgentKind::Codex, script.string()}});
        relay_on();
    }
    void TearDown() override {
        CodexHooks::TearDown();
        codex_home.reset();
        std::error_code ec;
        if (!home.empty()) fs::remove_all(home, ec);
    }
    // The hooks a new app-server started with the arguments lists for the folder.
    json::Value listed(const std::vector<std::string>& args) {
        system::process::Command command;
        command.program = real.string();
        command.args = {"app-server"};
        command.args.insert(command.args.end(), args.begin(), args.end());
        command.stdin_stream = system::process::PipeStream{};
        command.stdout_stream = system::process::PipeStream{};
        command.stderr_stream = system::process::NullStream{};
        auto child = system::process::spawn(command);
        if (!child) return nullptr;
        system::channel::Channel<json::Value> replies;
        std::thread reader([out = std::move(child->stdout_pipe()), &replies]() mutable {
            mcp::read_reply(std::move(out), 2, replies);
        });
        (void)system::process::write_all(
            child->stdin_pipe(),
            R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"t","title":"T","version":"1"}}})"
            "\n"
            R"({"method":"initialized"})"
            "\n"
            R"({"id":2,"method":"hooks/list","params":{"cwds":[")" +
                dir.string() + "\"]}}\n");
        json::Value answer;
        const bool got = replies.receive_until(answer, std::chrono::steady_clock::now() + std::chrono::seconds(60));
        child->kill_tree(SIGKILL);
        (void)child->wait();
        reader.join();
        if (!got) return nullptr;
        return answer.at("result").at("data").at(0).at("hooks");
    }
    fs::path real;
    fs::path home;
    std::optional<morvellan_test::ScopedEnv> codex_home;
};

TEST_F(RealCodex, RelayOnNoPluginsGivesFourArguments) {
    const auto args = codex_hook_args({}, dir.string(), std::chrono::seconds(60));
    ASSERT_EQ(args.size(), 4u);
    EXPECT_EQ(args[1], permission_override());
    EXPECT_EQ(
        args[3].rfind(R"(hooks.state={"/<session-flags>/config.toml:pre_tool_use:0:0"={trusted_hash="sha256:)", 0), 0u)
        << args[3];
}

TEST_F(RealCodex, PluginHooksAreTrustedByANewAppServerAndCached) {
    const std::vector<AgentHook> hooks = {command_hook(HookEvent::PreToolUse, "echo pre", "Bash"),
                                          command_hook(HookEvent::PostToolUse, "echo post")};
    const auto args = codex_hook_args(hooks, dir.string(), std::chrono::seconds(60));
    ASSERT_EQ(args.size(), 6u);
    const json::Value hooks_listed = listed(args);
    ASSERT_TRUE(hooks_listed.is_array()) << hooks_listed;
    std::size_t session_flags = 0;
    for (const auto& hook : hooks_listed) {
        if (hook.at("source") != "sessionFlags") continue;
        ++session_flags;
        EXPECT_EQ(hook.at("trustStatus"), "trusted") << hook;
        // Every listed hook of ours is in the state, by key and hash.
        const std::string entry = toml_string(hook.at("key").get<std::string>()) +
                                  "={trusted_hash=" + toml_string(hook.at("currentHash").get<std::string>()) + "}";
        EXPECT_NE(args[5].find(entry), std::string::npos) << entry;
    }
    EXPECT_EQ(session_flags, 3u);  // the permission hook and the two plugin hooks
    EXPECT_EQ(std::count(args[5].begin(), args[5].end(), '='), 1 + 2 * 3) << args[5];

    EXPECT_EQ(codex_hook_args(hooks, dir.string(), std::chrono::seconds(60)), args);
    EXPECT_EQ(line_count(count), 1u);
}

TEST_F(RealCodex, ControlCharactersInACommandAreListedBackByteEqual) {
    const std::string command =
        "printf 'a\x7f"
        "b\tc'";
    const auto args =
        codex_hook_args({command_hook(HookEvent::SessionStart, command)}, dir.string(), std::chrono::seconds(60));
    ASSERT_EQ(args.size(), 6u);
    const json::Value hooks_listed = listed(args);
    ASSERT_TRUE(hooks_listed.is_array()) << hooks_listed;
    bool seen = false;
    for (const auto& hook : hooks_listed) {
        if (hook.at("eventName") == "sessionStart") {
            EXPECT_EQ(hook.at("command").get<std::string>(), command);
            EXPECT_EQ(hook.at("trustStatus"), "trusted");
            seen = true;
        }
    }
    EXPECT_TRUE(seen) << hooks_listed;
}

}  // namespace
}  // namespace morvellan_server::provider::hooks
