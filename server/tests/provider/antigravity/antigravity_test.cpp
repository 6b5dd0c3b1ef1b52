#include "provider/antigravity/antigravity.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "provider/hooks/antigravity.h"
#include "provider/hooks/system_prompt.h"
#include "provider/parsed/events.h"
#include "provider/probe/configured_paths.h"
#include "provider/turn/dispatch.h"
#include "provider/turn/message_text.h"
#include "support/result_assert.h"
#include "support/scoped_env.h"
#include "support/test_dir.h"
#include "system/helpers.h"
#include "system/host/command.h"
#include "system/host/home.h"
#include "system/process/capture.h"
#include "system/process/process.h"

namespace morvellan_server::provider::antigravity {
namespace {

namespace fs = std::filesystem;
namespace out = events;
using parsed::ParsedEvent;
using types::AccessMode;
using Args = std::vector<std::string>;

json::Value line_of(const std::string& text) { return *json::parse(text); }

std::vector<ParsedEvent> parse(const std::string& text, std::string_view message = "hi") {
    const turn::ParseContext context{.project_folder = "/p", .message_text = message};
    return parse_line(line_of(text), context, "r1");
}

TEST(AntigravityLaunch, ArgumentsInOrder) {
    turn::LaunchInput input;
    input.text = "fix it";
    struct Case {
        AccessMode mode;
        Args flags;
    };
    const Case cases[] = {
        {AccessMode::Supervised, {}},
        {AccessMode::AutoAcceptEdits, {"--mode=accept-edits"}},
        {AccessMode::Auto, {"--mode=auto"}},
        {AccessMode::FullAccess, {"--dangerously-skip-permissions"}},
    };
    for (const auto& c : cases) {
        input.access_mode = c.mode;
        Args expected{"--output-format", "stream-json"};
        expected.insert(expected.end(), c.flags.begin(), c.flags.end());
        expected.push_back("--print=fix it");
        MV_ASSERT_OK_AND_ASSIGN(auto args, launch_args(input, std::nullopt));
        EXPECT_EQ(args, expected);
    }
    // A later turn: hooks, conversation, model, effort, then the message with its attachments.
    input.access_mode = AccessMode::Supervised;
    input.session_id = "conv-1";
    input.model = "m";
    input.effort = "high";
    input.attachments = {{.kind = types::AttachmentKind::File, .path = "/p/a.txt", .name = "a.txt"}};
    MV_ASSERT_OK_AND_ASSIGN(auto args, launch_args(input, fs::path("/h/00ff")));
    EXPECT_EQ(args, (Args{"--output-format", "stream-json", "--add-dir=/h/00ff", "--conversation=conv-1", "--model=m",
                          "--effort=high", "--print=" + turn::text_with_attachments("fix it", input.attachments)}));
    EXPECT_NE(args.back().find("\n\nAttached:\n"), std::string::npos);
}

TEST(AntigravityLaunch, MessageTooLongForOneArgument) {
    turn::LaunchInput input;
    input.text = std::string(140'000, 'x');
    auto args = launch_args(input, std::nullopt);
    ASSERT_FALSE(args);
    EXPECT_EQ(args.error(), "The message is too long to hand to the Antigravity CLI (140000 bytes; at most 131063)");
    input.text = std::string(131'063, 'x');
    MV_EXPECT_OK(launch_args(input, std::nullopt));
    input.text.push_back('x');
    EXPECT_FALSE(launch_args(input, std::nullopt));
}

TEST(AntigravityParse, Init) {
    auto events = parse(R"({"event":"init","conversation_id":"c-9"})");
    EXPECT_EQ(events, (std::vector<ParsedEvent>{parsed::SessionId{"c-9"}}));
    events = parse(R"({"event":"init","conversation_id":"c-9"})", "  /goal  ship the fix \n");
    EXPECT_EQ(events,
              (std::vector<ParsedEvent>{parsed::SessionId{"c-9"},
                                        parsed::GoalEvent{parsed::GoalObjective{.objective = "ship the fix"}}}));
    EXPECT_EQ(parse(R"({"event":"init","conversation_id":""})", "/goal x"),
              (std::vector<ParsedEvent>{parsed::GoalEvent{parsed::GoalObjective{.objective = "x"}}}));
    for (const char* message : {"/goal", "/goal   ", "/goals x", "/goalx"}) {
        EXPECT_EQ(parse(R"({"event":"init","conversation_id":"c"})", message),
                  (std::vector<ParsedEvent>{parsed::SessionId{"c"}}))
            << message;
    }
}

TEST(AntigravityParse, Results) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {R"({"event":"result","result":{"status":"ERROR","error":"quota"}})", "quota"},
        {R"({"event":"result","result":{"status":"CANCELLED","error":""}})", "CANCELLED"},
        {R"({"event":"result","result":{"status":""}})", ""},
        {R"({"event":"result","result":{}})", "Turn failed"},
        {R"({"event":"result"})", "Turn failed"},
        {R"({"event":"result","result":{"status":7,"error":5}})", "Turn failed"},
        {R"({"event":"result","result":{"status":"SUCCESS","error":"ignored"}})", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        std::vector<ParsedEvent> want;
        if (expected) want.push_back(parsed::Error{*expected});
        EXPECT_EQ(parse(text), want) << text;
    }
}

TEST(AntigravityParse, StepWithTextAndFinishedTool) {
    auto events = parse(R"({"event":"step_update","step_update":{"text_delta":"Looking","step_index":7,"state":"DONE",
        "tool_info":{"name":"view_file","parameters":{"Path":"/p/src/a.cpp","CommandLine":"cat a"},"output":"ok"}}})");
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], parsed::text_delta("r1", "Looking"));
    const auto& started = std::get<out::ToolStarted>(std::get<parsed::ServerEvent>(events[1]));
    EXPECT_EQ(started.tool.id, "step-7");
    EXPECT_EQ(started.tool.name, "view_file");
    EXPECT_EQ(started.tool.summary, "src/a.cpp");
    EXPECT_EQ(events[2], parsed::tool_finished("r1", "step-7", false, "ok"));
}

TEST(AntigravityParse, ToolNamesSummariesAndIds) {
    // Tool name from tool_name, summary from the command line, a string step index with its quotes.
    auto events = parse(R"({"event":"step_update","step_update":{"tool_name":"run","step_index":"3",
        "tool_info":{"parameters":{"CommandLine":"ls   -la\n  /tmp"}}}})");
    ASSERT_EQ(events.size(), 1u);
    auto tool = std::get<out::ToolStarted>(std::get<parsed::ServerEvent>(events[0])).tool;
    EXPECT_EQ(tool.id, "step-\"3\"");
    EXPECT_EQ(tool.summary, "ls -la /tmp");
    // No step index; an error makes the finish an error and hides its text; no output gives none.
    events = parse(R"({"event":"step_update","step_update":{"state":"DONE","tool_info":{"name":"x","error":"boom"}}})");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::get<out::ToolStarted>(std::get<parsed::ServerEvent>(events[0])).tool.id, "step-null");
    EXPECT_EQ(events[1], parsed::tool_finished("r1", "step-null", true, ""));
    // No name anywhere: no tool, but the text still shows.
    EXPECT_EQ(
        parse(R"({"event":"step_update","step_update":{"text_delta":"t","state":"DONE","tool_info":{"name":1}}})"),
        (std::vector<ParsedEvent>{parsed::text_delta("r1", "t")}));
}

TEST(AntigravityParse, SubagentStepsAreHidden) {
    EXPECT_TRUE(parse(R"({"event":"step_update","step_update":{"subagent_info":{},"text_delta":"t",
        "tool_info":{"name":"x"},"usage":{"input_tokens":1}}})")
                    .empty());
    // A null member is no subagent.
    EXPECT_EQ(parse(R"({"event":"step_update","step_update":{"subagent_info":null,"text_delta":"t"}})").size(), 1u);
}

TEST(AntigravityParse, Usage) {
    auto events = parse(R"({"event":"step_update","step_update":{"conversation_id":"c","step_index":2,
        "usage":{"input_tokens":1000,"cache_read_tokens":1200,"output_tokens":50,"thinking_tokens":30}}})");
    EXPECT_EQ(events, (std::vector<ParsedEvent>{parsed::Usage{
                          .key = "\"c\"-2", .input = 0, .cacheRead = 1200, .output = 80, .context = 1000}}));
    events = parse(R"({"event":"step_update","step_update":{"usage":{"input_tokens":900,"cache_read_tokens":-4,
        "output_tokens":"5"}}})");
    EXPECT_EQ(events, (std::vector<ParsedEvent>{parsed::Usage{.key = "null-null", .input = 900, .context = 900}}));
    EXPECT_TRUE(parse(R"({"event":"step_update","step_update":{"usage":[1]}})").empty());
}

TEST(AntigravityParse, OtherLinesYieldNothing) {
    for (const char* text : {R"({"event":"progress"})", R"({"event":5})", R"({})", R"([1])", R"("init")",
                             R"({"event":"step_update","step_update":"x"})"}) {
        EXPECT_TRUE(parse(text).empty()) << text;
    }
}

TEST(AntigravityHome, HomeJoinedWithGemini) {
    EXPECT_EQ(home_dir(), fs::path(std::getenv("HOME")) / ".gemini");
    morvellan_test::ScopedEnv home("HOME", std::nullopt);
    morvellan_test::ScopedEnv profile("USERPROFILE", "/somewhere");
    // The passwd entry may still name a home; without one there is none.
    auto home_now = system::host::home_folder();
    EXPECT_EQ(home_dir(), home_now ? std::optional(*home_now / ".gemini") : std::nullopt);
}

TEST(AntigravitySignIn, FoundOrNot) {
    const fs::path cli = morvellan_test::test_dir() / "agy";
    morvellan_test::write_script(cli, "exit 0\n");
    probe::set_configured_paths({{types::AgentKind::Antigravity, cli.string()}});
    probe::AgentStatus status{.kind = types::AgentKind::Antigravity};
    sign_in_hint(status);
    EXPECT_TRUE(status.signedIn);
    EXPECT_EQ(status.detail, "Using the Antigravity CLI — run `agy` once to sign in");
    probe::set_configured_paths({{types::AgentKind::Antigravity, (cli.string() + "-gone")}});
    sign_in_hint(status);
    EXPECT_FALSE(status.signedIn);
    EXPECT_EQ(status.detail, "Antigravity CLI is not installed");
    probe::set_configured_paths({});
}

// A stand-in `agy`: records its arguments and environment, runs its hooks file's SessionStart
// command through `sh -c`, and prints the lines of $AGY_LINES.
constexpr const char* kStandIn = R"(rec="$AGY_RECORD"
for a in "$@"; do printf '%s\0' "$a"; done > "$rec/argv"
env > "$rec/env"
for a in "$@"; do
  case "$a" in --add-dir=*)
    cmd=$(grep '"command"' "${a#--add-dir=}/.agents/hooks.json" | head -n 1 | sed 's/^ *"command": *"//; s/",\{0,1\} *$//')
    sh -c "$cmd" < /dev/null > "$rec/hook";;
  esac
done
cat "$AGY_LINES"
)";

struct StandInRun {
    std::string out;
    Args argv;
    std::string env;
    std::string hook;
};

StandInRun run_standin(const Args& args, const turn::EnvPairs& env, const std::string& lines) {
    const fs::path dir = morvellan_test::test_dir();
    const fs::path cli = dir / "bin" / "agy";
    morvellan_test::write_script(cli, kStandIn);
    morvellan_test::write_file(dir / "lines", lines);
    fs::create_directories(dir / "rec");
    auto command = system::host::hidden_command_path(cli);
    command.args = args;
    for (const auto& [name, value] : env) command.set_env(name, value);
    command.set_env("AGY_RECORD", (dir / "rec").string()).set_env("AGY_LINES", (dir / "lines").string());
    command.stdout_stream = system::process::PipeStream{};
    command.stderr_stream = system::process::PipeStream{};
    auto child = system::process::spawn(command);
    EXPECT_TRUE(child) << (child ? "" : child.error());
    if (!child) return {};
    auto capture = system::process::capture_output(
        *child, {.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60)});
    EXPECT_TRUE(capture);
    StandInRun run;
    if (!capture) return run;
    EXPECT_EQ(capture->err, "");
    run.out = capture->out;
    const std::string argv = morvellan_test::read_file(dir / "rec/argv");
    for (std::size_t start = 0; start < argv.size();) {
        const std::size_t end = argv.find('\0', start);
        run.argv.push_back(argv.substr(start, end - start));
        start = end + 1;
    }
    run.env = morvellan_test::read_file(dir / "rec/env");
    std::error_code ec;
    if (fs::exists(dir / "rec/hook", ec)) run.hook = morvellan_test::read_file(dir / "rec/hook");
    return run;
}

TEST(AntigravityStandIn, TurnThroughTheCli) {
    morvellan_test::StandInInit init;
    turn::LaunchInput input;
    input.text = "/goal tidy up";
    input.access_mode = AccessMode::Auto;
    input.system_prompt = "Be \"brief\"\nand kind.";
    const auto hooks_dir =
        hooks::antigravity_hooks_dir_in(morvellan_test::test_dir() / "launch", {}, input.system_prompt);
    ASSERT_TRUE(hooks_dir);
    MV_ASSERT_OK_AND_ASSIGN(auto args, launch_args(input, hooks_dir));
    MV_ASSERT_OK_AND_ASSIGN(auto prompt, hooks::system_prompt_env(input.system_prompt));
    ASSERT_TRUE(prompt);
    const std::string lines =
        R"({"event":"init","conversation_id":"conv-42"})"
        "\n"
        R"({"event":"step_update","step_update":{"conversation_id":"conv-42","step_index":0,"text_delta":"Done.",)"
        R"("usage":{"input_tokens":10,"output_tokens":2}}})"
        "\n"
        R"({"event":"result","result":{"status":"SUCCESS"}})"
        "\n";
    const StandInRun run = run_standin(args, {*prompt}, lines);
    EXPECT_EQ(run.argv, args);
    // A first turn: no conversation.
    for (const auto& arg : run.argv) EXPECT_FALSE(arg.starts_with("--conversation=")) << arg;
    EXPECT_NE(run.env.find("MORVELLAN_SYSTEM_PROMPT=Be \"brief\"\nand kind.\n"), std::string::npos);
    EXPECT_EQ(run.hook, hooks::system_prompt_answer("Be \"brief\"\nand kind.") + "\n");
    EXPECT_TRUE(run.hook.starts_with(R"({"injectSteps":)")) << run.hook;

    std::vector<ParsedEvent> events;
    const turn::ParseContext context{.project_folder = "/p", .message_text = input.text};
    for (std::size_t start = 0; start < run.out.size();) {
        const std::size_t end = run.out.find('\n', start);
        for (auto& e : parse_line(line_of(run.out.substr(start, end - start)), context, "r1")) events.push_back(e);
        start = end + 1;
    }
    EXPECT_EQ(events, (std::vector<ParsedEvent>{
                          parsed::SessionId{"conv-42"},
                          parsed::GoalEvent{parsed::GoalObjective{.objective = "tidy up"}},
                          parsed::text_delta("r1", "Done."),
                          parsed::Usage{.key = "\"conv-42\"-0", .input = 10, .output = 2, .context = 10},
                      }));
}

TEST(AntigravityStandIn, LongestMessagesStart) {
    morvellan_test::StandInInit init;
    turn::LaunchInput input;
    input.text = std::string(131'000, 'm');
    MV_ASSERT_OK_AND_ASSIGN(auto args, launch_args(input, std::nullopt));
    MV_ASSERT_OK_AND_ASSIGN(auto prompt, hooks::system_prompt_env(std::string(131'000, 'p')));
    const StandInRun run = run_standin(args, {*prompt}, "");
    ASSERT_EQ(run.argv.size(), 3u);
    EXPECT_EQ(run.argv[2], "--print=" + input.text);
    EXPECT_NE(run.env.find("MORVELLAN_SYSTEM_PROMPT=" + std::string(131'000, 'p')), std::string::npos);
    // 140,000 bytes of system prompt never reach a spawn.
    auto too_long = hooks::system_prompt_env(std::string(140'000, 'p'));
    ASSERT_FALSE(too_long);
    EXPECT_NE(too_long.error().find("at most 131047"), std::string::npos);
}

}  // namespace
}  // namespace morvellan_server::provider::antigravity
