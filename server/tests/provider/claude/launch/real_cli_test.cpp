// The pinned Claude Code CLI (scripts/peers.sh) started from the launch builders through the
// process layer, against the model stand-in, each case in its own folders; skipped when the CLI is
// missing. MORVELLAN_CAPTURE_DIR set: every line read is also written to <dir>/<case>.jsonl.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/value.h"
#include "provider/claude/input/input.h"
#include "provider/claude/launch/launch.h"
#include "provider/claude/parse/stream.h"
#include "provider/hooks/commands.h"
#include "provider/mcp/relay/relay_support.h"
#include "skills/mention.h"
#include "skills/skills.h"
#include "support/model_standin.h"
#include "support/parsed_events.h"
#include "support/peers.h"
#include "support/read_file.h"
#include "support/result_assert.h"
#include "support/test_dir.h"
#include "system/host/command.h"
#include "system/host/shells.h"
#include "system/process/process.h"
#include "system/write_all.h"

namespace morvellan_server::provider::claude::launch {
namespace {

namespace fs = std::filesystem;
namespace process = system::process;
using Clock = std::chrono::steady_clock;
using input::Decision;
using input::LaunchSetup;

// What one launch is built from.
struct Launch {
    LaunchSetup setup;
    settings::Settings settings;
    std::vector<types::AgentHook> hooks;
    std::vector<agents::CustomAgent> agents;
    system::host::LoginEnv login;
    bool permission_hook = false;
    // The hook of the running relay: this test binary as the permission hook.
    bool relay_hook = false;
    bool read_stderr = false;
};

class RealClaudeLaunch : public ::testing::Test {
protected:
    void SetUp() override {
        MV_REQUIRE_PEER(cli, "claude");
        cli_ = cli;
        for (const fs::path& sub : {dir_ / "tmp", project(), cache()}) fs::create_directories(sub);
        if (const char* capture = std::getenv("MORVELLAN_CAPTURE_DIR"); capture && *capture) {
            const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
            capture_.emplace(fs::path(capture) / (std::string(info->name()) + ".jsonl"), std::ios::binary);
        }
    }

    void TearDown() override {
        if (claude_) {
            claude_->kill_tree(SIGKILL);
            (void)claude_->wait_for(std::chrono::seconds(20));
        }
    }

    fs::path project() const { return dir_ / "project"; }
    fs::path cache() const { return dir_ / "cache"; }

    // The command line and environment as the turn start puts them together.
    process::Command command(const Launch& launch) {
        auto base = input::process_args(launch.setup);
        EXPECT_TRUE(base) << base.error();
        process::Command command = system::host::hidden_command_path(cli_);
        command.args = base ? *base : std::vector<std::string>{};
        auto add = [&](std::vector<std::string> more) {
            command.args.insert(command.args.end(), more.begin(), more.end());
        };
        add(prompt_and_hooks_args_in(cache(), launch.settings, launch.hooks));
        if (launch.permission_hook) {
            add(settings_args_for(mcp::relay::RelayInfo{1, "t"},
                                  hooks::self_command(MORVELLAN_TEST_HOOK_MODES, types::AgentKind::Claude,
                                                      {"--permission-hook", "claude"})));
        }
        if (launch.relay_hook) add(settings_args());
        add(agents_args_in(cache(), launch.agents, project().string(), {}));
        command.cwd = project();
        for (auto& [name, value] : launch_env_in(cache(), 0, system::host::default_shell(), launch.login)) {
            command.set_env(name, value);
        }
        command.set_env("TMPDIR", (dir_ / "tmp").string())
            .set_env("ANTHROPIC_BASE_URL", model_.base_url())
            .set_env("ANTHROPIC_API_KEY", "sk-stand-in")
            .set_env("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1")
            .remove_env("CLAUDE_CONFIG_DIR");
        command.set_env("MORVELLAN_TEST_ENTRY_LOG", (dir_ / "entries.txt").string());
        command.stdin_stream = process::PipeStream{};
        command.stdout_stream = process::PipeStream{};
        if (launch.read_stderr) {
            command.stderr_stream = process::PipeStream{};
        } else {
            command.stderr_stream = process::NullStream{};
        }
        return command;
    }

    void start(const Launch& launch) {
        auto child = process::spawn(command(launch));
        ASSERT_TRUE(child) << child.error();
        claude_.emplace(std::move(*child));
        buffer_.clear();
    }

    void send(const std::string& line) {
        ASSERT_TRUE(system::write_all(claude_->stdin_pipe().get(), line + "\n").ok());
    }

    // The next output line; none at the end of the output or after a minute without one.
    std::optional<std::string> next_line() {
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        for (;;) {
            if (auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                if (capture_) *capture_ << line << "\n";
                raw_.push_back(line);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{claude_->stdout_pipe().get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[65536];
            const ssize_t got = ::read(claude_->stdout_pipe().get(), chunk, sizeof chunk);
            if (got <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    // Parses lines until the turn finishes; `on_event` may answer.
    std::vector<std::string> turn(const std::function<void(const parsed::ParsedEvent&)>& on_event = {}) {
        std::vector<std::string> seen;
        while (auto text = next_line()) {
            auto line = json::parse(*text);
            if (!line) continue;
            for (const auto& e : parse::parse_line(*line, project().string(), "r1")) {
                seen.push_back(morvellan_test::describe(e));
                if (on_event) on_event(e);
                if (std::holds_alternative<parsed::TurnFinished>(e)) return seen;
            }
        }
        ADD_FAILURE() << "the turn did not finish:" << all(seen);
        return seen;
    }

    std::function<void(const parsed::ParsedEvent&)> answering(Decision decision) {
        return [this, decision](const parsed::ParsedEvent& e) {
            if (auto* approval = std::get_if<parsed::ApprovalRequest>(&e)) {
                send(input::permission_response(approval->replyKey, decision, {}));
            }
        };
    }

    // The first raw line of the given type and subtype.
    std::optional<json::Value> raw_line(std::string_view type, std::string_view subtype) const {
        for (const std::string& text : raw_) {
            auto line = json::parse(text);
            if (line && line->value("type", "") == type && line->value("subtype", "") == subtype) return *line;
        }
        return std::nullopt;
    }

    // Everything left on a pipe until its end.
    static std::string drain(process::Fd& fd) {
        std::string text;
        char chunk[4096];
        for (ssize_t got; (got = ::read(fd.get(), chunk, sizeof chunk)) > 0;)
            text.append(chunk, static_cast<std::size_t>(got));
        return text;
    }

    std::string session_of(const std::vector<std::string>& events) {
        for (const auto& e : events) {
            if (e.starts_with("session ")) return e.substr(8);
        }
        return "";
    }

    static bool has(const std::vector<std::string>& events, std::string_view prefix) {
        for (const auto& e : events) {
            if (e.starts_with(prefix)) return true;
        }
        return false;
    }
    static bool contains(const std::vector<std::string>& events, std::string_view part) {
        for (const auto& e : events) {
            if (e.find(part) != std::string::npos) return true;
        }
        return false;
    }
    static std::string text_of(const std::vector<std::string>& events) {
        std::string text;
        for (const auto& e : events) {
            if (e.starts_with("text ")) text += e.substr(5);
        }
        return text;
    }
    static std::string all(const std::vector<std::string>& events) {
        std::string text;
        for (const auto& e : events) text += "\n  " + e;
        return text;
    }

    fs::path dir_ = morvellan_test::test_dir();
    fs::path cli_;
    morvellan_test::ModelStandin model_;
    std::optional<process::Child> claude_;
    std::string buffer_;
    std::vector<std::string> raw_;
    std::optional<std::ofstream> capture_;
};

TEST_F(RealClaudeLaunch, TextTurnThenASecondMessageInTheSameProcess) {
    ASSERT_NO_FATAL_FAILURE(start({}));
    send(input::user_message("say hello", {}));
    const auto first = turn();
    EXPECT_TRUE(has(first, "session ")) << all(first);
    EXPECT_EQ(text_of(first), "Hello from the stand-in.") << all(first);
    EXPECT_FALSE(has(first, "error")) << all(first);

    send(input::user_message("say hello again", {}));
    const auto second = turn();
    EXPECT_EQ(text_of(second), "Hello from the stand-in.") << all(second);
    EXPECT_EQ(claude_->try_wait().value(), std::nullopt);
    // The guidance reached the model.
    bool guided = false;
    for (const auto& seen : model_.seen()) {
        guided = guided || seen.system.find("keep a checklist with your TaskCreate") != std::string::npos;
    }
    EXPECT_TRUE(guided);
}

TEST_F(RealClaudeLaunch, SupervisedToolTurns) {
    ASSERT_NO_FATAL_FAILURE(start({}));
    // A read-only command runs unasked.
    send(input::user_message("BASH: ls", {}));
    const auto listing = turn(answering(Decision::Deny));
    EXPECT_FALSE(has(listing, "approval")) << all(listing);
    EXPECT_TRUE(has(listing, "toolFinished toolu_")) << all(listing);
    EXPECT_FALSE(contains(listing, " error ")) << all(listing);

    send(input::user_message("BASH: touch allowed.txt", {}));
    const auto allowed = turn(answering(Decision::Allow));
    EXPECT_TRUE(has(allowed, "approval Run command | touch allowed.txt")) << all(allowed);
    EXPECT_TRUE(fs::exists(project() / "allowed.txt"));

    send(input::user_message("BASH: touch denied.txt", {}));
    const auto denied = turn(answering(Decision::Deny));
    EXPECT_TRUE(has(denied, "approval Run command | touch denied.txt")) << all(denied);
    EXPECT_TRUE(contains(denied, " error The user denied this action.")) << all(denied);
    EXPECT_FALSE(fs::exists(project() / "denied.txt"));
}

TEST_F(RealClaudeLaunch, PermissionHookDecides) {
    Launch launch;
    launch.permission_hook = true;
    ASSERT_NO_FATAL_FAILURE(start(launch));
    send(input::user_message("BASH: touch DENY-ME.txt", {}));
    const auto denied = turn(answering(Decision::Allow));
    EXPECT_FALSE(has(denied, "approval")) << all(denied);
    EXPECT_TRUE(contains(denied, " error PreToolUse:Bash hook error: stand-in hook: deny touch DENY-ME.txt"))
        << all(denied);
    EXPECT_FALSE(fs::exists(project() / "DENY-ME.txt"));

    send(input::user_message("BASH: touch ALLOW-ME.txt", {}));
    const auto allowed = turn(answering(Decision::Deny));
    EXPECT_FALSE(has(allowed, "approval")) << all(allowed);
    EXPECT_TRUE(fs::exists(project() / "ALLOW-ME.txt"));
}

TEST_F(RealClaudeLaunch, TheRelaysHookRunsThisBinaryAndWithoutItsVariableTheCallGoesOn) {
    morvellan_test::start_relay();
    ASSERT_TRUE(mcp::relay::relay_running());
    Launch launch;
    launch.relay_hook = true;
    ASSERT_NO_FATAL_FAILURE(start(launch));
    send(input::user_message("BASH: touch hooked.txt", {}));
    // The launch here sets no relay variable: the hook lets the call go on unchecked, and the CLI
    // asks as it would without the hook.
    const auto events = turn(answering(Decision::Allow));
    EXPECT_TRUE(has(events, "approval Run command | touch hooked.txt")) << all(events);
    EXPECT_TRUE(fs::exists(project() / "hooked.txt")) << all(events);
    EXPECT_FALSE(contains(events, " error ")) << all(events);
    // Every start of this binary under the CLI was a hook, none ran the suite.
    const std::string entries = morvellan_test::read_file(dir_ / "entries.txt");
    EXPECT_FALSE(entries.empty());
    for (std::size_t from = 0, end; (end = entries.find('\n', from)) != std::string::npos; from = end + 1)
        EXPECT_EQ(entries.substr(from, end - from), "--permission-hook") << entries;
}

TEST_F(RealClaudeLaunch, PluginFolderAgentsAndShellEnvironment) {
    // The launch copies the skills folder's skills into the plugin folder.
    const fs::path skill = dir_ / "skills/greet";
    fs::create_directories(skill);
    std::ofstream(skill / "SKILL.md") << "---\nname: greet\ndescription: Greets the user\n---\nSay hello.\n";
    Launch launch;
    launch.settings.skillsDir = (dir_ / "skills").string();
    const fs::path marker = dir_ / "hook-ran";
    types::AgentHook hook;
    hook.event = types::HookEvent::PostToolUse;
    hook.action = types::CommandAction{"touch " + hooks::shell_quote(marker.string())};
    hook.timeoutSecs = 30;
    launch.hooks = {hook};
    launch.agents = {
        {"reviewer", "/a/reviewer.md", "Review the diff.", std::nullopt, "Reviews changes", std::nullopt, false}};
    const std::string quoted = "it's \"quoted\" $HOME `x`";
    launch.login = {{"MV_QUOTED", quoted}};
    ASSERT_NO_FATAL_FAILURE(start(launch));
    send(input::user_message("BASH: printf %s \"$MV_QUOTED\" > quoted.txt", {}));
    const auto events = turn(answering(Decision::Allow));
    const auto init = raw_line("system", "init");
    ASSERT_TRUE(init);
    EXPECT_NE(init->dump().find("\"claude:greet\""), std::string::npos) << init->dump();
    EXPECT_NE(init->value("agents", json::Value::array()).dump().find("\"reviewer\""), std::string::npos)
        << init->dump();
    EXPECT_EQ(morvellan_test::read_file(project() / "quoted.txt"), quoted) << all(events);
    EXPECT_TRUE(fs::exists(marker)) << all(events);
}

TEST_F(RealClaudeLaunch, InterruptEndsTheTurnAndTheProcessGoesOn) {
    ASSERT_NO_FATAL_FAILURE(start({}));
    send(input::user_message("SLOW answer", {}));
    const std::string interrupt = input::interrupt_request();
    const std::string id = json::parse(interrupt)->at("request_id").get<std::string>();
    bool sent = false;
    const auto events = turn([&](const parsed::ParsedEvent& e) {
        if (!sent && morvellan_test::describe(e).starts_with("text ")) {
            sent = true;
            send(interrupt);
        }
    });
    EXPECT_TRUE(has(events, "controlResponse " + id)) << all(events);
    EXPECT_TRUE(has(events, "cutOff")) << all(events);
    EXPECT_FALSE(has(events, "error")) << all(events);
    send(input::user_message("say hello", {}));
    EXPECT_EQ(text_of(turn()), "Hello from the stand-in.");
}

TEST_F(RealClaudeLaunch, SteeringNowEndsTheAnswerAndTheSteeredTextGetsATurn) {
    ASSERT_NO_FATAL_FAILURE(start({}));
    send(input::user_message("SLOW answer", {}));
    bool sent = false;
    const auto first = turn([&](const parsed::ParsedEvent& e) {
        if (!sent && morvellan_test::describe(e).starts_with("text ")) {
            sent = true;
            send(input::user_message("say hello now", {}, "now"));
        }
    });
    // As 2.1.358 does: the answer ends with a result of its own, aborted while streaming.
    const std::string full = "one two three four five six seven eight nine ten eleven twelve";
    EXPECT_NE(text_of(first), full) << all(first);
    EXPECT_TRUE(full.starts_with(text_of(first))) << all(first);
    const auto aborted = raw_line("result", "success");
    ASSERT_TRUE(aborted);
    EXPECT_EQ(aborted->value("terminal_reason", ""), "aborted_streaming") << aborted->dump();
    const auto second = turn();
    EXPECT_EQ(text_of(second), "Hello from the stand-in.") << all(second);
    bool steered = false;
    for (const auto& seen : model_.seen())
        steered = steered || seen.user_text.find("say hello now") != std::string::npos;
    EXPECT_TRUE(steered);
}

TEST_F(RealClaudeLaunch, ResumeContinuesTheSession) {
    ASSERT_NO_FATAL_FAILURE(start({}));
    send(input::user_message("say hello", {}));
    const std::string session = session_of(turn());
    ASSERT_FALSE(session.empty());
    claude_->stdin_pipe().reset();
    MV_ASSERT_OK(claude_->wait());
    const std::size_t before = model_.seen().back().messages;

    Launch again;
    again.setup.session_id = session;
    ASSERT_NO_FATAL_FAILURE(start(again));
    send(input::user_message("say hello again", {}));
    const auto events = turn();
    EXPECT_EQ(session_of(events), session) << all(events);
    EXPECT_FALSE(has(events, "sessionLost")) << all(events);
    EXPECT_GT(model_.seen().back().messages, before);
}

TEST_F(RealClaudeLaunch, UnknownSessionIsLost) {
    Launch launch;
    launch.setup.session_id = "0b7e2c55-1d1e-4c8e-9a3e-5c1f00000000";
    ASSERT_NO_FATAL_FAILURE(start(launch));
    send(input::user_message("say hello", {}));
    const auto events = turn();
    EXPECT_TRUE(has(events, "sessionLost")) << all(events);
    claude_->stdin_pipe().reset();
    MV_ASSERT_OK_AND_ASSIGN(auto status, claude_->wait());
    EXPECT_EQ(status.code, 1);
}

TEST_F(RealClaudeLaunch, ControlRequestsAreAnsweredWithTheirIds) {
    ASSERT_NO_FATAL_FAILURE(start({}));
    const std::string stop = input::stop_task_request("no-such-task");
    const std::string stop_id = json::parse(stop)->at("request_id").get<std::string>();
    send(input::background_tasks_request("toolu_none", "req-background-1"));
    send(stop);
    send(input::user_message("say hello", {}));
    const auto events = turn();
    EXPECT_TRUE(has(events, "controlResponse req-background-1")) << all(events);
    EXPECT_TRUE(has(events, "controlResponse " + stop_id)) << all(events);
    EXPECT_EQ(text_of(events), "Hello from the stand-in.") << all(events);
}

TEST_F(RealClaudeLaunch, LongGuidanceReachesTheModel) {
    Launch launch;
    const std::string marker = "END-OF-THE-LONG-GUIDANCE";
    launch.settings.systemPrompts[types::AgentKind::Claude] = std::string(140'000, 'g') + marker;
    ASSERT_NO_FATAL_FAILURE(start(launch));
    send(input::user_message("say hello", {}));
    const auto events = turn();
    EXPECT_EQ(text_of(events), "Hello from the stand-in.") << all(events);
    bool reached = false;
    for (const auto& seen : model_.seen()) {
        reached = reached || (seen.system.size() > 140'000 &&
                              seen.system.find(std::string(1000, 'g') + marker) != std::string::npos);
    }
    EXPECT_TRUE(reached);
    // It went as a file: the command line had no room for it.
    EXPECT_TRUE(fs::exists(cache() / "launch" / "claude-system-prompt"));
}

TEST_F(RealClaudeLaunch, FullAccess) {
    Launch launch;
    launch.setup.access_mode = types::AccessMode::FullAccess;
    launch.read_stderr = ::geteuid() == 0;
    ASSERT_NO_FATAL_FAILURE(start(launch));
    if (::geteuid() == 0) {
        // As root the CLI refuses the mode; the turn shows its text.
        const std::string err = drain(claude_->stderr_pipe());
        EXPECT_NE(err.find("--dangerously-skip-permissions cannot be used with root/sudo privileges for security "
                           "reasons"),
                  std::string::npos)
            << err;
        MV_ASSERT_OK_AND_ASSIGN(auto status, claude_->wait());
        EXPECT_EQ(status.code, 1);
        return;
    }
    send(input::user_message("BASH: touch unasked.txt", {}));
    const auto events = turn(answering(Decision::Deny));
    EXPECT_FALSE(has(events, "approval")) << all(events);
    EXPECT_TRUE(fs::exists(project() / "unasked.txt"));
}

class BoundedWaitsRealClaude : public RealClaudeLaunch {};

// The plugin folder's PreToolUse group under the builtin's default matcher runs this build's
// "--hook boundedWaits claude" for Bash: a loop without a time limit is refused and the advice
// reaches the model; a bounded loop and a plain command run.
TEST_F(BoundedWaitsRealClaude, AnUnboundedLoopIsRefused) {
    Launch launch;
    types::AgentHook hook;
    hook.event = types::HookEvent::PreToolUse;
    hook.matcher = "Bash|bash|run_command|execute_command|shell";
    hook.action = types::CommandAction{
        hooks::self_command(MORVELLAN_TEST_HOOK_MODES, types::AgentKind::Claude, {"--hook", "boundedWaits", "claude"})};
    hook.timeoutSecs = 30;
    launch.hooks = {hook};
    ASSERT_NO_FATAL_FAILURE(start(launch));
    const std::string advice =
        "This wait/poll loop has no time limit. Wrap it in timeout N (for example timeout 300 sh -c ...) and make it "
        "also end on failure.";

    send(input::user_message("BASH: while true; do sleep 1; done", {}));
    const auto refused = turn(answering(Decision::Allow));
    EXPECT_FALSE(has(refused, "approval")) << all(refused);
    EXPECT_TRUE(contains(refused, " error PreToolUse:Bash hook error: " + advice)) << all(refused);
    EXPECT_NE(text_of(refused).find(advice), std::string::npos) << all(refused);

    send(input::user_message("BASH: timeout 1 sh -c 'while true; do sleep 1; done'", {}));
    const auto bounded = turn(answering(Decision::Allow));
    EXPECT_TRUE(has(bounded, "approval Run command | timeout 1 sh -c")) << all(bounded);
    EXPECT_FALSE(contains(bounded, "hook error")) << all(bounded);

    send(input::user_message("BASH: echo hi", {}));
    const auto plain = turn(answering(Decision::Allow));
    EXPECT_FALSE(contains(plain, "hook error")) << all(plain);
    EXPECT_FALSE(contains(plain, " error ")) << all(plain);
    EXPECT_NE(text_of(plain).find("hi"), std::string::npos) << all(plain);
}

class SkillsRealClaude : public RealClaudeLaunch {};

TEST_F(SkillsRealClaude, ASkillNamedApartFromItsFolderExpands) {
    const fs::path skills = dir_ / "skills";
    fs::create_directories(skills / "review-folder");
    std::ofstream(skills / "review-folder/SKILL.md")
        << "---\nname: code-review\ndescription: Reviews the change\n---\nRead the diff like a CAREFUL-REVIEWER.\n";
    fs::create_directories(skills / "bare");
    std::ofstream(skills / "bare/SKILL.md") << "No front matter: BARE-SKILL-BODY.\n";
    Launch launch;
    launch.settings.skillsDir = skills.string();
    ASSERT_NO_FATAL_FAILURE(start(launch));

    const auto listed = skills::load_skills(launch.settings);
    ASSERT_EQ(listed.size(), 2u);
    const skills::Skill& review = listed[1];
    ASSERT_EQ(review.name, "code-review");
    // Invoked by its front-matter name as the launch writes it, and by its folder's name.
    const std::string by_name =
        skills::skill_invocation_text(skills::Invocation::PluginCommand, review, "fix the tests");
    ASSERT_EQ(by_name, "/claude:code-review fix the tests");
    skills::Skill by_folder = review;
    by_folder.name = "review-folder";
    for (const std::string& text :
         {by_name, skills::skill_invocation_text(skills::Invocation::PluginCommand, by_folder, "fix the tests")}) {
        const std::size_t before = model_.seen().size();
        send(input::user_message(text, {}));
        const auto events = turn();
        EXPECT_FALSE(contains(events, " error ")) << text << all(events);
        std::string asked;
        for (std::size_t i = before; i < model_.seen().size(); ++i) asked += model_.seen()[i].user_text + "\n";
        EXPECT_NE(asked.find("Read the diff like a CAREFUL-REVIEWER."), std::string::npos) << text << "\n" << asked;
        EXPECT_NE(asked.find("ARGUMENTS: fix the tests"), std::string::npos) << text << "\n" << asked;
    }
    // The init line lists only the skill with a description, by its folder's name.
    const auto init = raw_line("system", "init");
    ASSERT_TRUE(init);
    const std::string listed_skills = init->value("skills", json::Value::array()).dump();
    EXPECT_NE(listed_skills.find("\"claude:review-folder\""), std::string::npos) << listed_skills;
    EXPECT_EQ(listed_skills.find("claude:bare"), std::string::npos) << listed_skills;
}

}  // namespace
}  // namespace morvellan_server::provider::claude::launch
