#include "provider/claude/launch/launch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "json/value.h"
#include "provider/claude/input/input.h"
#include "provider/hooks/commands.h"
#include "support/log_capture.h"
#include "support/read_file.h"
#include "support/result_assert.h"
#include "support/test_dir.h"
#include "system/process/process.h"

namespace morvellan_server::provider::claude::launch {
namespace {

namespace fs = std::filesystem;
using input::LaunchSetup;
using system::host::LoginEnv;
using types::AccessMode;
using types::AgentKind;

constexpr std::string_view kClaudeChecklist =
    "For any task with more than one step, keep a checklist with your TaskCreate and TaskUpdate tools (TodoWrite if "
    "you have no TaskCreate): add every step before you start, mark each one in progress before you work on it, and "
    "mark it done as soon as it is finished.";

const std::vector<std::string> kBase = {"-p",
                                        "--input-format",
                                        "stream-json",
                                        "--output-format",
                                        "stream-json",
                                        "--verbose",
                                        "--include-partial-messages",
                                        "--forward-subagent-text",
                                        "--permission-mode",
                                        "manual",
                                        "--permission-prompt-tool",
                                        "stdio"};

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

ino_t inode_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_ino;
}

std::vector<fs::path> files_below(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file()) out.push_back(entry.path());
    }
    return out;
}

types::AgentHook command_hook(types::HookEvent event, std::string command) {
    types::AgentHook hook;
    hook.event = event;
    hook.action = types::CommandAction{std::move(command)};
    hook.timeoutSecs = 30;
    return hook;
}

TEST(ClaudeProcessArgs, PermissionModes) {
    struct Case {
        AccessMode mode;
        bool plan;
        std::string expected;
    };
    for (const Case& c : std::vector<Case>{{AccessMode::FullAccess, true, "plan"},
                                           {AccessMode::Supervised, true, "plan"},
                                           {AccessMode::Supervised, false, "manual"},
                                           {AccessMode::AutoAcceptEdits, false, "acceptEdits"},
                                           {AccessMode::Auto, false, "auto"},
                                           {AccessMode::FullAccess, false, "bypassPermissions"}}) {
        LaunchSetup setup;
        setup.access_mode = c.mode;
        setup.plan_mode = c.plan;
        MV_ASSERT_OK_AND_ASSIGN(auto args, input::process_args(setup));
        std::vector<std::string> expected = kBase;
        expected[9] = c.expected;
        EXPECT_EQ(args, expected) << types::text(c.mode) << " plan " << c.plan;
    }
}

TEST(ClaudeProcessArgs, ResumeModelEffortInOrder) {
    LaunchSetup setup;
    setup.session_id = "0b7e2c55-1d1e-4c8e-9a3e-5c1f00000000";
    setup.model = "claude-sonnet-4-5";
    setup.effort = "high";
    MV_ASSERT_OK_AND_ASSIGN(auto args, input::process_args(setup));
    std::vector<std::string> expected = kBase;
    expected.insert(expected.end(), {"--resume", "0b7e2c55-1d1e-4c8e-9a3e-5c1f00000000", "--model", "claude-sonnet-4-5",
                                     "--effort", "high"});
    EXPECT_EQ(args, expected);
    setup.session_id = "Abc_09-z";
    EXPECT_TRUE(input::process_args(setup));
}

TEST(ClaudeProcessArgs, SessionIdsTheCliCouldReadAsOptionsFail) {
    for (std::string id : {"--model=evil", "-x", "", "a b", "a;b", "../x", "a/b", "id\n", "caf\xc3\xa9", "a\xff"}) {
        LaunchSetup setup;
        setup.session_id = id;
        auto args = input::process_args(setup);
        ASSERT_FALSE(args) << id;
        EXPECT_EQ(args.error().rfind("Cannot resume the Claude Code session ", 0), 0u) << args.error();
        EXPECT_NE(args.error().find("does not start with \"-\""), std::string::npos);
    }
}

TEST(ClaudeEnv, CompactWindow) {
    EXPECT_EQ(claude_env(0),
              (EnvPairs{{"ENABLE_CLAUDEAI_MCP_SERVERS", "false"}, {"CLAUDE_CODE_ENABLE_TODO_TOOLS", "1"}}));
    EXPECT_EQ(claude_env(200000), (EnvPairs{{"ENABLE_CLAUDEAI_MCP_SERVERS", "false"},
                                            {"CLAUDE_CODE_ENABLE_TODO_TOOLS", "1"},
                                            {"CLAUDE_CODE_AUTO_COMPACT_WINDOW", "200000"}}));
}

TEST(ClaudeEnv, LaunchEnvironmentHere) {
    const fs::path cache = morvellan_test::test_dir() / "cache";
    // A Git Bash path sets no Git Bash variable here; a captured variable gives the script.
    const LoginEnv login = {{"MV_TEST_FROM_LOGIN", "yes"}};
    const EnvPairs env = launch_env_in(cache, 0, "C:/Program Files/Git/bin/bash.exe", login);
    EXPECT_EQ(env, (EnvPairs{{"SHELL", "C:/Program Files/Git/bin/bash.exe"},
                             {"ENABLE_CLAUDEAI_MCP_SERVERS", "false"},
                             {"CLAUDE_CODE_ENABLE_TODO_TOOLS", "1"},
                             {"CLAUDE_ENV_FILE", (cache / "shell-env.sh").string()}}));
    // Nothing applies: no CLAUDE_ENV_FILE, and the earlier script stays.
    const EnvPairs bare = launch_env_in(cache, 5, std::nullopt, {{"PATH", "/x"}});
    EXPECT_EQ(bare, (EnvPairs{{"ENABLE_CLAUDEAI_MCP_SERVERS", "false"},
                              {"CLAUDE_CODE_ENABLE_TODO_TOOLS", "1"},
                              {"CLAUDE_CODE_AUTO_COMPACT_WINDOW", "5"}}));
    EXPECT_TRUE(fs::exists(cache / "shell-env.sh"));
    for (const auto& [name, value] : launch_env(7)) EXPECT_NE(name, "IS_SANDBOX");
}

TEST(ClaudeShellEnv, TextQuotesValuesAndLeavesOutBadNames) {
    morvellan_test::LogCapture log;
    const LoginEnv login = {{"ENV", "x"},          {"PATH", "/bin"}, {"MV_A", "it's"},  {"X;rm -rf ~;Y", "boom"},
                            {"SHELL", "/bin/zsh"}, {"_B2", ""},      {"BASH_ENV", "b"}, {"MORVELLAN_LOGIN_ENV", "1"},
                            {"2BAD", "x"}};
    EXPECT_EQ(shell_env_text(login), "export MV_A='it'\\''s'\nexport _B2=''\n");
    EXPECT_NE(log.text().find("X;rm -rf ~;Y"), std::string::npos) << log.text();
    EXPECT_EQ(shell_env_text({{"PATH", "/bin"}}), "");
}

TEST(ClaudeShellEnv, ScriptSourcedByShGivesTheValuesBack) {
    const fs::path cache = morvellan_test::test_dir() / "cache";
    const std::string hostile = "a'b\"c $(touch pwned) `touch pwned2` \\n\nline2 ; exit 3 '\\''";
    auto path = write_shell_env_in(cache, {{"MV_HOSTILE", hostile}, {"MV_PLAIN", "v"}});
    ASSERT_TRUE(path);
    EXPECT_EQ(mode_of(*path), 0600u);
    const fs::path out = morvellan_test::test_dir() / "out";
    system::process::Command sh;
    sh.program = "/bin/sh";
    sh.args = {"-c", ". \"$1\" && printf %s \"$MV_HOSTILE\" > \"$2\"", "sh", path->string(), out.string()};
    sh.cwd = morvellan_test::test_dir();
    MV_ASSERT_OK_AND_ASSIGN(auto status, system::process::run_to_exit(sh));
    EXPECT_TRUE(status.success());
    EXPECT_EQ(morvellan_test::read_file(out), hostile);
    EXPECT_FALSE(fs::exists(morvellan_test::test_dir() / "pwned"));
    EXPECT_FALSE(fs::exists(morvellan_test::test_dir() / "pwned2"));
}

TEST(ClaudeShellEnv, UnchangedIsNotRewrittenAndAnOpenFileIsMadePrivate) {
    const fs::path cache = morvellan_test::test_dir() / "cache";
    const LoginEnv login = {{"MV_TOKEN", "secret"}};
    auto first = write_shell_env_in(cache, login);
    ASSERT_TRUE(first);
    const ino_t inode = inode_of(*first);
    ::chmod(first->c_str(), 0644);
    ASSERT_EQ(write_shell_env_in(cache, login), first);
    EXPECT_EQ(inode_of(*first), inode);
    EXPECT_EQ(mode_of(*first), 0600u);
    ASSERT_TRUE(write_shell_env_in(cache, {{"MV_TOKEN", "other"}}));
    EXPECT_NE(inode_of(*first), inode);
    EXPECT_EQ(morvellan_test::read_file(*first), "export MV_TOKEN='other'\n");
    EXPECT_EQ(mode_of(*first), 0600u);
}

TEST(ClaudeShellEnv, AFailedWriteIsLoggedAndGivesNothing) {
    morvellan_test::LogCapture log;
    const fs::path cache = morvellan_test::test_dir() / "cache";
    fs::create_directories(cache / "shell-env.sh");  // a folder where the file goes
    EXPECT_EQ(write_shell_env_in(cache, {{"MV_X", "1"}}), std::nullopt);
    EXPECT_NE(log.text().find("[warning] morvellan_server::provider::claude::launch: could not write the shell "
                              "environment for Claude: "),
              std::string::npos)
        << log.text();
}

TEST(ClaudeGuidance, Pieces) {
    settings::Settings none;
    EXPECT_EQ(agent_guidance_for(none, AgentKind::Codex, {}, std::nullopt),
              "For any task with more than one step, keep a checklist with your update_plan tool: add every step "
              "before you start, mark each one in progress before you work on it, and mark it done as soon as it is "
              "finished.");
    EXPECT_EQ(agent_guidance_for(none, AgentKind::Api, {}, std::nullopt), "");

    settings::Settings blank;
    blank.systemPrompts[AgentKind::Api] = " \t\n ";
    EXPECT_EQ(agent_guidance_for(blank, AgentKind::Api, {}, std::nullopt), "");
    EXPECT_EQ(custom_system_prompt(blank, AgentKind::Api), std::nullopt);

    settings::Settings own;
    own.systemPrompts[AgentKind::Claude] = "  Be brief.\n";
    EXPECT_EQ(agent_guidance_for(own, AgentKind::Claude, {}, "/bin/bash"),
              std::string(kClaudeChecklist) + "\n\nShell commands run in /bin/bash; write them for it.\n\nBe brief.");
    EXPECT_EQ(agent_guidance_for(own, AgentKind::Api, {"/bin/bash", "/bin/zsh"}, "/bin/bash"),
              "Shells on this machine: /bin/bash, /bin/zsh. Shell commands run in /bin/bash; write them for it.");

    const std::string zsh = agent_guidance_for(none, AgentKind::Api, {}, "/usr/bin/ZSH");
    EXPECT_EQ(zsh.rfind("Shell commands run in /usr/bin/ZSH; write them for it. Unlike bash, zsh refuses", 0), 0u);
    const std::string note_end = "and does not split an unquoted `$var` into words.";
    EXPECT_EQ(zsh.substr(zsh.size() - note_end.size()), note_end);
    EXPECT_EQ(zsh.size() - std::string("Shell commands run in /usr/bin/ZSH; write them for it.").size(), 342u);
}

TEST(ClaudePromptArgs, PluginFolderAndHooksFile) {
    const fs::path cache = morvellan_test::test_dir() / "cache";
    const fs::path plugin = cache / "launch" / "claude";
    const fs::path file = plugin / "hooks" / "hooks.json";
    settings::Settings settings;
    const std::string guidance = agent_guidance(settings, AgentKind::Claude);
    const std::vector<std::string> expected = {
        "--system-prompt-snapshot", "off", "--append-system-prompt", guidance, "--plugin-dir", plugin.string()};
    const std::vector<types::AgentHook> hooks = {command_hook(types::HookEvent::PostToolUse, "echo post"),
                                                 command_hook(types::HookEvent::SessionStart, "echo start")};
    EXPECT_EQ(prompt_and_hooks_args_in(cache, settings, hooks), expected);
    EXPECT_TRUE(fs::is_directory(plugin / "skills"));
    const std::string text = morvellan_test::read_file(file);
    EXPECT_EQ(text, json::pretty_text(hooks::plugin_hooks_object(hooks, AgentKind::Claude)));
    EXPECT_NE(text.find("\n  \"hooks\": {"), std::string::npos) << text;

    const ino_t inode = inode_of(file);
    EXPECT_EQ(prompt_and_hooks_args_in(cache, settings, hooks), expected);
    EXPECT_EQ(inode_of(file), inode);

    // No hook for Claude Code: the file goes, the folder is still passed.
    EXPECT_EQ(prompt_and_hooks_args_in(cache, settings, {}), expected);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(prompt_and_hooks_args_in(cache, settings, {}), expected);
}

TEST(ClaudePromptArgs, NoPluginFolderWhenTheSkillsFolderCannotBeMade) {
    morvellan_test::LogCapture log;
    const fs::path cache = morvellan_test::test_dir() / "cache";
    fs::create_directories(cache / "launch");
    std::ofstream(cache / "launch" / "claude") << "a file";
    settings::Settings settings;
    const auto args = prompt_and_hooks_args_in(cache, settings, {command_hook(types::HookEvent::PostToolUse, "x")});
    ASSERT_EQ(args.size(), 4u);
    EXPECT_EQ(args[2], "--append-system-prompt");
    EXPECT_EQ(log.text(), "");
}

TEST(ClaudePromptArgs, AHooksFileThatCannotBeWrittenIsLogged) {
    morvellan_test::LogCapture log;
    const fs::path cache = morvellan_test::test_dir() / "cache";
    fs::create_directories(cache / "launch" / "claude" / "hooks" / "hooks.json");
    settings::Settings settings;
    const auto args = prompt_and_hooks_args_in(cache, settings, {command_hook(types::HookEvent::PostToolUse, "x")});
    ASSERT_EQ(args.size(), 6u);
    EXPECT_EQ(args[4], "--plugin-dir");
    EXPECT_NE(log.text().find("[warning] morvellan_server::provider::claude::launch: could not write Claude's plugin "
                              "hooks: "),
              std::string::npos)
        << log.text();
}

TEST(ClaudePromptArgs, GuidanceTooLongForOneArgumentGoesToAPrivateFile) {
    const fs::path cache = morvellan_test::test_dir() / "cache";
    settings::Settings settings;
    settings.systemPrompts[AgentKind::Claude] = "x";
    const std::size_t rest = agent_guidance(settings, AgentKind::Claude).size() - 1;
    // The longest guidance that still fits goes on the command line.
    settings.systemPrompts[AgentKind::Claude] = std::string(system::process::kMaxArgString - rest, 'x');
    auto args = prompt_and_hooks_args_in(cache, settings, {});
    ASSERT_GE(args.size(), 4u);
    EXPECT_EQ(args[2], "--append-system-prompt");
    EXPECT_EQ(args[3].size(), system::process::kMaxArgString);

    settings.systemPrompts[AgentKind::Claude] += "y";
    args = prompt_and_hooks_args_in(cache, settings, {});
    ASSERT_GE(args.size(), 4u);
    EXPECT_EQ(args[2], "--append-system-prompt-file");
    EXPECT_EQ(morvellan_test::read_file(args[3]), agent_guidance(settings, AgentKind::Claude));
    EXPECT_EQ(mode_of(args[3]), 0600u);
    EXPECT_EQ(mode_of(fs::path(args[3]).parent_path()), 0700u);
    EXPECT_EQ(fs::path(args[3]).parent_path().parent_path(), cache / "launch");
}

TEST(ClaudeSettingsArgs, PermissionHookDocument) {
    const mcp::relay::RelayInfo relay{4242, "tok"};
    EXPECT_TRUE(settings_args_for(std::nullopt, "cmd").empty());
    EXPECT_TRUE(settings_args_for(relay, std::nullopt).empty());
    EXPECT_EQ(kPreToolUseMatcher.size(), 85u);
    const auto args = settings_args_for(relay, "'/opt/my app/morvellan' --permission-hook claude");
    ASSERT_EQ(args.size(), 2u);
    EXPECT_EQ(args[0], "--settings");
    EXPECT_EQ(
        args[1],
        R"({"hooks":{"PreToolUse":[{"hooks":[{"command":"'/opt/my app/morvellan' --permission-hook claude",)"
        R"("timeout":86400,"type":"command"}],"matcher":"^(Bash|Monitor|Edit|Write|MultiEdit|NotebookEdit|Read|Glob|)"
        R"(Grep|LS|WebFetch|mcp__.*)$"}]}})");
    EXPECT_EQ(args[1].find("tok"), std::string::npos);
    mcp::relay::set_relay_info(std::nullopt);
    EXPECT_TRUE(settings_args().empty());
}

TEST(ClaudeAgents, Document) {
    const std::vector<cli_info::ClaudeModel> catalog = {{"claude-opus-4-1", "Opus", {}, {}, false, false},
                                                        {"claude-sonnet-4-5", "Sonnet", {}, {}, false, false}};
    agents::CustomAgent reviewer{"reviewer", "/a/reviewer.md",  "\n  Review the diff.\n\n",
                                 "Reviewer", "Reviews changes", "anthropic/claude-sonnet-4-5",
                                 false};
    agents::CustomAgent bare{"bare", "/a/bare.md", "Do it", std::nullopt, std::nullopt, "gpt-9", false};
    agents::CustomAgent titled{"titled", "/a/titled.md", "", "The Title", std::nullopt, "claude-opus-4-1", false};
    EXPECT_EQ(agents_document({reviewer, bare, titled}, catalog),
              R"({"bare":{"description":"bare","prompt":"Do it"},)"
              R"("reviewer":{"description":"Reviews changes","model":"claude-sonnet-4-5","prompt":"Review the diff."},)"
              R"("titled":{"description":"The Title","model":"claude-opus-4-1","prompt":""}})");
    EXPECT_EQ(agents_document({reviewer}, {}),
              R"({"reviewer":{"description":"Reviews changes","prompt":"Review the diff."}})");
}

TEST(ClaudeAgents, ArgsWriteTheProjectsFileOnce) {
    const fs::path cache = morvellan_test::test_dir() / "cache";
    EXPECT_TRUE(agents_args_in(cache, {}, "/p", {}).empty());
    EXPECT_FALSE(fs::exists(cache));
    const agents::CustomAgent one{"one", "/a/one.md", "Hi", std::nullopt, std::nullopt, std::nullopt, false};
    const auto args = agents_args_in(cache, {one}, "/home/u/project", {});
    const fs::path file = cache / "launch/claude/agents/af8fdda13c15b45d/agents.json";
    EXPECT_EQ(args, (std::vector<std::string>{"--agents", file.string()}));
    EXPECT_EQ(morvellan_test::read_file(file), R"({"one":{"description":"one","prompt":"Hi"}})");
    const ino_t inode = inode_of(file);
    EXPECT_EQ(agents_args_in(cache, {one}, "/home/u/project", {}), args);
    EXPECT_EQ(inode_of(file), inode);
}

TEST(ClaudeAgents, AFailedWriteIsLoggedAndGivesNoArguments) {
    morvellan_test::LogCapture log;
    const fs::path cache = morvellan_test::test_dir() / "cache";
    fs::create_directories(cache / "launch/claude/agents/af8fdda13c15b45d/agents.json");
    const agents::CustomAgent one{"one", "/a/one.md", "Hi", std::nullopt, std::nullopt, std::nullopt, false};
    EXPECT_TRUE(agents_args_in(cache, {one}, "/home/u/project", {}).empty());
    EXPECT_NE(log.text().find("[warning] morvellan_server::provider::claude::launch: failed to hand Claude the "
                              "custom agents: "),
              std::string::npos)
        << log.text();
}

TEST(ClaudeLaunchFiles, TwoLaunchesAtOnceWriteWholeFiles) {
    const fs::path cache = morvellan_test::test_dir() / "cache";
    settings::Settings settings;
    settings.systemPrompts[AgentKind::Claude] = std::string(140'000, 'g');
    const std::vector<types::AgentHook> hooks = {command_hook(types::HookEvent::PostToolUse, "echo post")};
    const LoginEnv login = {{"MV_ONE", std::string(50'000, 'v')}};
    std::vector<std::vector<std::string>> results(8);
    std::vector<std::optional<fs::path>> scripts(8);
    {
        std::vector<std::jthread> launches;
        for (std::size_t i = 0; i < results.size(); ++i) {
            launches.emplace_back([&, i] {
                results[i] = prompt_and_hooks_args_in(cache, settings, hooks);
                scripts[i] = write_shell_env_in(cache, login);
            });
        }
    }
    for (std::size_t i = 1; i < results.size(); ++i) {
        EXPECT_EQ(results[i], results[0]);
        EXPECT_EQ(scripts[i], scripts[0]);
    }
    ASSERT_TRUE(scripts[0]);
    EXPECT_EQ(morvellan_test::read_file(*scripts[0]), shell_env_text(login));
    EXPECT_EQ(morvellan_test::read_file(cache / "launch/claude/hooks/hooks.json"),
              json::pretty_text(hooks::plugin_hooks_object(hooks, AgentKind::Claude)));
    // Nothing but the three files: no temporary left behind.
    EXPECT_EQ(files_below(cache).size(), 3u);
}

}  // namespace
}  // namespace morvellan_server::provider::claude::launch
