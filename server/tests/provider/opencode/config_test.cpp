#include "provider/opencode/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "folders.h"
#include "json/codec.h"
#include "json/value.h"
#include "provider/opencode/opencode_fixture.h"
#include "provider/probe/locator.h"
#include "skills/launch_dir.h"
#include "support/log_capture.h"
#include "support/read_file.h"
#include "support/result_assert.h"
#include "system/host/command.h"
#include "system/process/capture.h"
#include "system/process/process.h"

namespace morvellan_server::provider::opencode::config {
namespace {

namespace fs = std::filesystem;
using morvellan_test::test_dir;
using morvellan_test::write_file;
using morvellan_test::write_script;
using permissions::KindRules;
using types::AccessMode;
using types::PermissionKind;

class OpenCodeConfig : public morvellan_test::OpenCodeTest {
protected:
    void SetUp() override {
        OpenCodeTest::SetUp();
        // A CLI whose model list counts its runs.
        write_script(cli_,
                     "echo run >> '" + (test_dir() / "runs").string() + "'\nprintf 'p/q/r\\nq/r\\nx/y\\np/q/r\\n'\n");
        use(cli_);
        input.cwd = "/p";
        input.chat_id = "chat-1";
        // The prompt file goes under the cache folder; the folders are set once per process.
        set_folders(Folders::create(test_dir() / "config", test_dir() / "data", test_dir() / "cache"));
    }
    // The launch folder of OpenCode's files; the test skips when this process has none.
    std::optional<fs::path> launch_folder() {
        auto dir = skills::launch_dir("opencode");
        if (!dir) ADD_FAILURE() << "this process read its folders before they could be set";
        return dir;
    }
    // OPENCODE_CONFIG_CONTENT of that form, "-" when it is not set; checks PWD by the form.
    std::string text(std::uint32_t major) {
        auto env = opencode_launch_env(input, major);
        EXPECT_TRUE(env) << env.error();
        if (!env) return "?";
        std::string found = "-";
        bool pwd = false;
        for (const auto& [name, value] : *env) {
            if (name == "PWD") pwd = value == input.cwd;
            if (name == kConfigVar) found = value;
        }
        EXPECT_EQ(pwd, major <= 1);
        EXPECT_EQ(env->size(), (major <= 1 ? 1u : 0u) + (found != "-" ? 1u : 0u));
        return found;
    }
    std::size_t model_runs() const {
        const std::string runs = morvellan_test::read_file(test_dir() / "runs");
        return static_cast<std::size_t>(std::count(runs.begin(), runs.end(), '\n'));
    }
    static agents::CustomAgent agent(std::string name, std::optional<std::string> model = std::nullopt) {
        return {.name = std::move(name), .instructions = "\n  Review it.\n", .model = std::move(model)};
    }

    fs::path cli_ = test_dir() / "bin" / "opencode";
    turn::LaunchInput input;
};

TEST_F(OpenCodeConfig, RunFormPermissions) {
    const struct {
        AccessMode mode;
        std::vector<KindRules> rules;
        const char* text;
    } cases[] = {
        {AccessMode::Supervised,
         {},
         R"({"permission":{"bash":"ask","codesearch":"ask","doom_loop":"ask","edit":"ask",)"
         R"("external_directory":"ask","webfetch":"ask","websearch":"ask"}})"},
        {AccessMode::AutoAcceptEdits,
         {},
         R"({"permission":{"bash":"ask","codesearch":"ask","doom_loop":"ask","edit":"allow",)"
         R"("external_directory":"ask","webfetch":"ask","websearch":"ask"}})"},
        {AccessMode::Auto, {}, "-"},
        {AccessMode::FullAccess, {}, "-"},
        {AccessMode::Supervised,
         {{.deny = {"rm", "git push"}, .kind = PermissionKind::Command}},
         R"({"permission":{"bash":{"*":"ask","git push":"deny","git push *":"deny","rm":"deny","rm *":"deny"},)"
         R"("codesearch":"ask","doom_loop":"ask","edit":"ask","external_directory":"ask","webfetch":"ask",)"
         R"("websearch":"ask"}})"},
        {AccessMode::Auto,
         {{.deny = {"rm", "git push"}, .kind = PermissionKind::Command}},
         R"({"permission":{"bash":{"git push":"deny","git push *":"deny","rm":"deny","rm *":"deny"}}})"},
        {AccessMode::FullAccess,
         {{.deny = {"rm", "*"}, .kind = PermissionKind::Command}},
         R"({"permission":{"bash":"deny"}})"},
        {AccessMode::FullAccess,
         {{.defaultDeny = true, .kind = PermissionKind::Command}},
         R"({"permission":{"bash":"deny"}})"},
        {AccessMode::Supervised,
         {{.defaultDeny = true, .kind = PermissionKind::Web}},
         R"({"permission":{"bash":"ask","codesearch":"ask","doom_loop":"ask","edit":"ask",)"
         R"("external_directory":"ask","webfetch":"deny","websearch":"ask"}})"},
        {AccessMode::Auto,
         {{.defaultDeny = true, .kind = PermissionKind::Web}},
         R"({"permission":{"webfetch":"deny"}})"},
        // Patterns of their own for folders, edits and the web change nothing; mcp and screen never show.
        {AccessMode::Auto,
         {{.deny = {"/etc"}, .kind = PermissionKind::Folder},
          {.deny = {"*.lock"}, .kind = PermissionKind::Edit},
          {.deny = {"x.test"}, .kind = PermissionKind::Web},
          {.defaultDeny = true, .kind = PermissionKind::Mcp},
          {.defaultDeny = true, .kind = PermissionKind::Screen},
          {.ask = {"ls"}, .kind = PermissionKind::Command}},
         "-"},
        {AccessMode::Auto,
         {{.deny = {"*"}, .kind = PermissionKind::Folder}, {.defaultDeny = true, .kind = PermissionKind::Edit}},
         R"({"permission":{"edit":"deny","external_directory":"deny"}})"},
    };
    for (const auto& c : cases) {
        input.access_mode = c.mode;
        input.rules = c.rules;
        EXPECT_EQ(text(1), c.text) << json::to_text(c.rules);
    }
    EXPECT_EQ(model_runs(), 0u);
}

TEST_F(OpenCodeConfig, CustomAgentsAsSubagents) {
    input.access_mode = AccessMode::FullAccess;
    auto described = agent("reviewer");
    described.description = "Reviews code";
    described.title = "Reviewer";
    auto titled = agent("titled");
    titled.title = "Titled one";
    input.agents = {described, titled, agent("plain"), agent("plan"), agent("build"), agent("Plan")};
    EXPECT_EQ(text(1), R"({"agent":{"Plan":{"description":"Plan","mode":"subagent","prompt":"Review it."},)"
                       R"("plain":{"description":"plain","mode":"subagent","prompt":"Review it."},)"
                       R"("reviewer":{"description":"Reviews code","mode":"subagent","prompt":"Review it."},)"
                       R"("titled":{"description":"Titled one","mode":"subagent","prompt":"Review it."}}})");
    // No agent names a model: OpenCode is not asked for its list.
    EXPECT_EQ(model_runs(), 0u);

    // Models: the id itself or its part after the first "/", the first listed wins; a model
    // without "/" matches nothing here; the later of two agents of one name is written.
    input.agents = {agent("a", "p/q/r"),  agent("b", "z/q/r"), agent("c", "x/y"),   agent("d", "r"),
                    agent("e", "none/x"), agent("f", "first"), agent("f", "o/x/y"), agent("plan", "x/y")};
    EXPECT_EQ(text(1), R"({"agent":{"a":{"description":"a","mode":"subagent","model":"p/q/r","prompt":"Review it."},)"
                       R"("b":{"description":"b","mode":"subagent","model":"q/r","prompt":"Review it."},)"
                       R"("c":{"description":"c","mode":"subagent","model":"x/y","prompt":"Review it."},)"
                       R"("d":{"description":"d","mode":"subagent","prompt":"Review it."},)"
                       R"("e":{"description":"e","mode":"subagent","prompt":"Review it."},)"
                       R"("f":{"description":"f","mode":"subagent","model":"x/y","prompt":"Review it."}}})");
    EXPECT_EQ(model_runs(), 1u);
    // Only agents that are skipped name a model: still asked once.
    input.agents = {agent("plan", "x/y")};
    EXPECT_EQ(text(2), R"({"experimental":{"todo":true}})");
    EXPECT_EQ(model_runs(), 2u);
    // No usable list: no model member.
    write_script(cli_, "echo p/q/r\nexit 1\n");
    input.agents = {agent("a", "p/q/r")};
    EXPECT_EQ(text(1), R"({"agent":{"a":{"description":"a","mode":"subagent","prompt":"Review it."}}})");
}

TEST_F(OpenCodeConfig, SystemPromptFile) {
    input.access_mode = AccessMode::Auto;
    input.system_prompt = "Be brief.";
    const std::string written = text(1);
    const json::Value config = *json::parse(written);
    ASSERT_EQ(config.size(), 1u) << written;
    const fs::path file = config.at("instructions").at(0).get<std::string>();
    EXPECT_EQ(file.filename(), "system-prompt.md");
    EXPECT_EQ(file.parent_path().parent_path(), launch_folder().value_or("?") / "agents");
    EXPECT_EQ(morvellan_test::read_file(file), "Be brief.");
    // Another folder, another file; a changed prompt replaces the text.
    input.system_prompt = "Be thorough.";
    EXPECT_EQ(text(1), written);
    EXPECT_EQ(morvellan_test::read_file(file), "Be thorough.");
    input.cwd = "/q";
    EXPECT_NE(text(1), written);
}

TEST_F(OpenCodeConfig, AnUnwritablePromptFolderWarnsAndTheLaunchGoesOn) {
    // A plain file where the agents folder belongs (root ignores permissions, not this).
    const auto folder = launch_folder();
    ASSERT_TRUE(folder);
    write_file(*folder / "agents", "in the way");
    morvellan_test::LogCapture log;
    input.access_mode = AccessMode::FullAccess;
    input.system_prompt = "Be brief.";
    input.agents = {agent("reviewer")};
    EXPECT_EQ(text(1), R"({"agent":{"reviewer":{"description":"reviewer","mode":"subagent","prompt":"Review it."}}})");
    EXPECT_NE(log.text().find("[warning] morvellan_server::provider::opencode::config: could not write OpenCode's "
                              "system prompt: "),
              std::string::npos)
        << log.text();
    input.agents.clear();
    EXPECT_EQ(text(1), "-");
}

TEST_F(OpenCodeConfig, BridgeForm) {
    // The todo switch always; neither permissions nor the prompt, which travel in the request.
    input.access_mode = AccessMode::Supervised;
    input.system_prompt = "Be brief.";
    input.rules = {{.defaultDeny = true, .kind = PermissionKind::Command}};
    EXPECT_EQ(text(2), R"({"experimental":{"todo":true}})");
    input.skills_dir = "/launch/opencode/skills";
    input.agents = {agent("reviewer")};
    EXPECT_EQ(text(7), R"({"agent":{"reviewer":{"description":"reviewer","mode":"subagent","prompt":"Review it."}},)"
                       R"("experimental":{"todo":true},"skills":{"paths":["/launch/opencode/skills"]}})");
    EXPECT_FALSE(fs::exists(launch_folder().value_or("?") / "agents"));
}

TEST_F(OpenCodeConfig, BlocksMerge) {
    EXPECT_EQ(config_json_text({json::Value{{"b", 1}, {"a", 1}}, json::Value(5), std::nullopt,
                                json::Value{{"b", {{"d", 2}, {"c", "é\n"}}}}, json::Value::array()}),
              "{\"a\":1,\"b\":{\"c\":\"é\\n\",\"d\":2}}");
    EXPECT_EQ(config_json_text({json::Value::object(), std::nullopt, json::Value("x")}), std::nullopt);
    EXPECT_EQ(config_json_text({}), std::nullopt);
}

TEST_F(OpenCodeConfig, TooLongFailsAndTheLongestStarts) {
    morvellan_test::StandInInit init;
    input.access_mode = AccessMode::Auto;
    input.agents = {agent("big")};
    input.agents[0].instructions = std::string(140'000, 'v');
    auto too_long = opencode_launch_env(input, 1);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error(),
              "The OpenCode configuration is too long to hand to the OpenCode CLI (140069 bytes; at most 131047)");

    // The longest that fits reaches a child whole.
    input.agents[0].instructions = std::string(131'047 - 69, 'v');
    MV_ASSERT_OK_AND_ASSIGN(auto env, opencode_launch_env(input, 1));
    ASSERT_EQ(env.size(), 2u);
    env.erase(env.begin());
    ASSERT_EQ(env[0].second.size(), 131'047u);
    auto command = system::host::hidden_command("sh");
    command.args = {"-c", "printf %s \"${#OPENCODE_CONFIG_CONTENT}\""};
    command.set_env(env[0].first, env[0].second);
    command.stdout_stream = system::process::PipeStream{};
    auto child = system::process::spawn(command);
    ASSERT_TRUE(child) << child.error();
    auto capture = system::process::capture_output(
        *child, {.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60)});
    ASSERT_TRUE(capture);
    EXPECT_EQ(capture->out, "131047");
}

// What `opencode debug config` makes of the configuration, as a JSON value.
json::Value debug_config(const std::string& config, const fs::path& cwd) {
    auto command = probe::cli_command(types::AgentKind::OpenCode);
    EXPECT_TRUE(command);
    if (!command) return {};
    command->args = {"debug", "config"};
    command->cwd = cwd;
    command->set_env(std::string(kConfigVar), config);
    command->stdin_stream = system::process::NullStream{};
    command->stdout_stream = system::process::PipeStream{};
    command->stderr_stream = system::process::PipeStream{};
    auto child = system::process::spawn(*command);
    EXPECT_TRUE(child) << child.error();
    if (!child) return {};
    auto capture = system::process::capture_output(
        *child, {.deadline = std::chrono::steady_clock::now() + morvellan_test::kRealCliLimit});
    EXPECT_TRUE(capture && capture->status && capture->status->success()) << (capture ? capture->err : "");
    if (!capture) return {};
    auto parsed = json::parse(capture->out);
    EXPECT_TRUE(parsed) << capture->out;
    return parsed ? *parsed : json::Value();
}

TEST_F(OpenCodeConfig, TheRealCliTakesBothForms) {
    MV_USE_REAL_OPENCODE(real);
    write_standin_config("http://127.0.0.1:9/v1");
    fs::create_directories(test_dir() / "project");
    input.cwd = (test_dir() / "project").string();
    input.access_mode = AccessMode::Supervised;
    input.rules = {{.deny = {"rm"}, .kind = PermissionKind::Command}};
    input.system_prompt = "Be brief.";
    input.skills_dir = (test_dir() / "skills").string();
    input.agents = {agent("reviewer")};

    const json::Value run_form = debug_config(text(1), input.cwd);
    EXPECT_EQ(run_form.at("permission"),
              *json::parse(R"({"bash":{"*":"ask","rm":"deny","rm *":"deny"},)"
                           R"("codesearch":"ask","doom_loop":"ask","edit":"ask",)"
                           R"("external_directory":"ask","webfetch":"ask","websearch":"ask"})"));
    ASSERT_EQ(run_form.at("instructions").size(), 1u);
    EXPECT_EQ(morvellan_test::read_file(run_form.at("instructions").at(0).get<std::string>()), "Be brief.");
    EXPECT_EQ(run_form.at("agent").at("reviewer").at("mode"), "subagent");

    const json::Value bridge_form = debug_config(text(2), input.cwd);
    EXPECT_EQ(bridge_form.at("skills").at("paths"), json::Value::array({input.skills_dir.value()}));
    EXPECT_EQ(bridge_form.at("agent").at("reviewer").at("prompt"), "Review it.");
    // This CLI drops the todo switch: nothing of it shows.
    EXPECT_FALSE(bridge_form.at("experimental").contains("todo")) << bridge_form.at("experimental").dump();
    EXPECT_FALSE(bridge_form.contains("permission"));
}

}  // namespace
}  // namespace morvellan_server::provider::opencode::config
