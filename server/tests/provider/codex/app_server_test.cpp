// The lines of provider/codex/input against the pinned Codex CLI's app-server, started through the
// dispatch table and the process layer. Its model provider is a closed loopback port, so a turn
// waits for a model that never answers: enough for every request that needs no model answer.
#include "provider/codex/app_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agents/cli_files.h"
#include "folders.h"
#include "json/value.h"
#include "provider/codex/input.h"
#include "provider/codex/real_codex.h"
#include "provider/turn/kinds.h"
#include "skills/launch_dir.h"
#include "support/responses_standin.h"
#include "support/scoped_env.h"
#include "support/test_dir.h"
#include "system/helpers.h"

namespace morvellan_server::provider::codex::input {
namespace {

namespace fs = std::filesystem;
using morvellan_test::AppServer;
using morvellan_test::test_dir;
using types::AccessMode;
using types::AgentKind;

constexpr std::string_view kMalformedRole = "Ignoring malformed agent role definition";

class CodexAppServer : public morvellan_test::RealCodexTest {
protected:
    void SetUp() override {
        RealCodexTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        const int port = morvellan_test::closed_loopback_port();
        ASSERT_NE(port, 0);
        morvellan_test::write_file(home / "config.toml",
                                   "model = \"gpt-5.5\"\nmodel_provider = \"closed\"\n"
                                   "[model_providers.closed]\nname = \"closed\"\n"
                                   "base_url = \"http://127.0.0.1:" +
                                       std::to_string(port) +
                                       "/v1\"\nwire_api = \"responses\"\n"
                                       "env_key = \"MORVELLAN_TEST_CODEX_KEY\"\n");
        // A wrapper in front of the CLI notes every run's arguments.
        morvellan_test::write_script(wrapper,
                                     "echo \"$*\" >> '" + runs.string() + "'\nexec '" + codex.string() + "' \"$@\"\n");
        use(wrapper);
        turn::install_kinds();
        // The agent files go under the cache folder; every test runs in a process of its own.
        (void)set_folders(Folders::create(test_dir() / "config", test_dir() / "data", test_dir() / "cache"));
        fs::create_directories(project);
        input.cwd = project.string();
        input.text = "hello";
    }
    void TearDown() override {
        server.stop();
        for (std::size_t i = 0; i < turn::kKindCount; ++i) turn::install(static_cast<AgentKind>(i), {});
        RealCodexTest::TearDown();
    }
    // Starts the server and takes the three answers of its opening lines: the thread's id.
    std::string open() {
        auto started = server.start(input, stderr_file);
        EXPECT_TRUE(started) << started.error();
        const auto initialized = server.answer(kInitializeId);
        EXPECT_TRUE(initialized && initialized->contains("result")) << initialized.value_or(nullptr);
        const auto roots = server.answer(kSkillRootsId);
        EXPECT_EQ(roots.value_or(nullptr), json::parse(R"({"id":12,"result":{}})").value());
        const auto thread = server.answer(kThreadId);
        if (!thread || !thread->contains("result")) {
            ADD_FAILURE() << thread.value_or(nullptr);
            return {};
        }
        return thread->at("result").at("thread").at("id").get<std::string>();
    }
    fs::path agent_files() {
        return skills::launch_dir("codex").value_or("/nowhere") / "agents" / agents::key_folder_name(input.cwd);
    }
    std::vector<std::string> debug_model_runs() {
        std::vector<std::string> found;
        std::istringstream lines(morvellan_test::read_file(runs));
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("debug models")) found.push_back(line);
        return found;
    }
    // Interrupts the running turn and waits until Codex reports it interrupted.
    void interrupt(const std::string& thread, const std::string& turn_id) {
        ASSERT_TRUE(server.send(interrupt_turn(thread, turn_id)));
        EXPECT_EQ(server.answer(kInterruptId).value_or(nullptr), json::parse(R"({"id":13,"result":{}})").value())
            << server.passed_over();
        const auto completed = server.notification("turn/completed", turn_id);
        ASSERT_TRUE(completed);
        EXPECT_EQ(completed->at("params").at("turn").at("status"), "interrupted");
    }
    // The id of the turn a turn/start answer started, once Codex reports it running (an interrupt
    // before that finds no active turn).
    std::string started_turn(const std::optional<json::Value>& answer) {
        if (!answer || !answer->contains("result")) {
            ADD_FAILURE() << answer.value_or(nullptr);
            return {};
        }
        EXPECT_EQ(answer->at("result").at("turn").at("status"), "inProgress");
        std::string id = answer->at("result").at("turn").at("id").get<std::string>();
        EXPECT_TRUE(server.notification("turn/started", id)) << server.passed_over();
        return id;
    }

    fs::path project = test_dir() / "project";
    fs::path wrapper = test_dir() / "bin/codex";
    fs::path runs = test_dir() / "runs";
    fs::path stderr_file = test_dir() / "stderr";
    morvellan_test::ScopedEnv key{"MORVELLAN_TEST_CODEX_KEY", "sk-test"};
    turn::LaunchInput input;
    AppServer server;
};

TEST_F(CodexAppServer, OpeningLinesWithASkillsFolder) {
    const fs::path skills = test_dir() / "cache/launch/codex/skills";
    morvellan_test::write_file(skills / "review/SKILL.md", "---\nname: review\ndescription: Reviews\n---\nRead it.");
    input.skills_dir = skills.string();
    EXPECT_FALSE(open().empty());
    // No agent names a model: the model list is not read.
    EXPECT_EQ(debug_model_runs(), std::vector<std::string>());
}

TEST_F(CodexAppServer, TurnsInEveryModeSteeringAndInterrupts) {
    const fs::path skills = test_dir() / "cache/launch/codex/skills";
    morvellan_test::write_file(skills / "review/SKILL.md", "---\nname: review\n---\nRead it.");
    morvellan_test::write_file(project / "shot.png", "\x89PNG\r\n\x1a\n");
    input.skills_dir = skills.string();
    const std::string thread = open();
    ASSERT_FALSE(thread.empty());

    // An ordinary message, as the parser asks for it once the thread is ready: a skill, an image.
    input.text = "please $review this";
    input.attachments = {{types::AttachmentKind::Image, (project / "shot.png").string(), "shot.png"}};
    const auto lines = message_requests(input, "please $review this", thread, "gpt-5.5");
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_TRUE(server.send(std::get<parsed::StdinReply>(lines[0]).line));
    std::string turn_id = started_turn(server.answer(kTurnId));
    ASSERT_FALSE(turn_id.empty());
    // Steering the running turn is taken; a stale turn id is refused with Codex's text.
    ASSERT_TRUE(server.send(steer_turn(thread, turn_id, "and more", input.attachments)));
    const auto steered = server.answer(kSteerId);
    ASSERT_TRUE(steered);
    EXPECT_TRUE(steered->contains("result")) << *steered;
    ASSERT_TRUE(server.send(steer_turn(thread, "stale", "late", {})));
    const auto refused = server.answer(kSteerId);
    ASSERT_TRUE(refused && refused->contains("error")) << refused.value_or(nullptr);
    EXPECT_EQ(refused->at("error").at("code"), -32600);
    EXPECT_EQ(refused->at("error").at("message"), "expected active turn id `stale` but found `" + turn_id + "`");
    interrupt(thread, turn_id);

    input.attachments.clear();
    struct Mode {
        AccessMode mode;
        bool plan;
    };
    for (const Mode mode :
         {Mode{AccessMode::Supervised, false}, Mode{AccessMode::AutoAcceptEdits, false}, Mode{AccessMode::Auto, false},
          Mode{AccessMode::FullAccess, false}, Mode{AccessMode::AutoAcceptEdits, true}}) {
        SCOPED_TRACE(std::string(types::text(mode.mode)) + (mode.plan ? " in plan mode" : ""));
        input.access_mode = mode.mode;
        input.plan_mode = mode.plan;
        input.effort = mode.plan ? std::optional<std::string>("high") : std::nullopt;
        ASSERT_TRUE(server.send(turn_start_request(input, thread, "hello", std::nullopt)));
        turn_id = started_turn(server.answer(kTurnId));
        ASSERT_FALSE(turn_id.empty());
        interrupt(thread, turn_id);
    }
}

TEST_F(CodexAppServer, GoalRequestsAndCompaction) {
    const std::string thread = open();
    ASSERT_FALSE(thread.empty());
    const auto write_all = [&](std::string_view message) {
        for (const auto& event : message_requests(input, message, thread, std::nullopt))
            ASSERT_TRUE(server.send(std::get<parsed::StdinReply>(event).line));
    };
    const auto reply = [&](std::string_view message) -> std::string {
        const auto answer = server.answer(kGoalCommandId);
        if (!answer || !answer->contains("result")) return "no answer: " + json::write_text(answer.value_or(nullptr));
        return goal_reply_text(message, answer->at("result"));
    };

    write_all("/goal");
    EXPECT_EQ(reply("/goal"), "No goal is set.");
    write_all("/goal clear");
    EXPECT_EQ(reply("/goal clear"), "No goal to clear.");

    // A new objective: cleared, set paused, then a turn with it as its message.
    write_all("/goal Make it fast");
    EXPECT_EQ(server.answer(kGoalSetId).value_or(nullptr),
              json::parse(R"({"id":11,"result":{"cleared":false}})").value());
    const auto set = server.answer(kGoalSetId);
    ASSERT_TRUE(set && set->contains("result")) << set.value_or(nullptr);
    const auto goal = goal_from_json(set->at("result").at("goal"));
    ASSERT_TRUE(goal);
    EXPECT_EQ(goal->objective, "Make it fast");
    EXPECT_EQ(goal->status, types::GoalStatus::Paused);
    EXPECT_GT(goal->startedAt, 1'000'000'000'000u) << "seconds taken as milliseconds";
    EXPECT_EQ(goal->startedAt % 1000, 0u);
    const std::string turn_id = started_turn(server.answer(kTurnId));
    ASSERT_FALSE(turn_id.empty());
    interrupt(thread, turn_id);

    write_all("/goal");
    EXPECT_EQ(reply("/goal"), "Goal: Make it fast");
    write_all("/goal pause");
    EXPECT_EQ(reply("/goal pause"), "Goal paused. Send /goal resume to continue.");
    ASSERT_TRUE(server.send(pause_goal(thread)));
    const auto paused = server.answer(kGoalSetId);
    ASSERT_TRUE(paused && paused->contains("result")) << paused.value_or(nullptr);
    EXPECT_EQ(goal_from_json(paused->at("result").at("goal"))->status, types::GoalStatus::Paused);

    // "/goal resume" starts a turn with no input.
    write_all("/goal resume");
    interrupt(thread, started_turn(server.answer(kTurnId)));

    write_all("  /compact ");
    EXPECT_EQ(server.answer(kTurnId).value_or(nullptr), json::parse(R"({"id":3,"result":{}})").value());

    write_all("/goal clear");
    EXPECT_EQ(reply("/goal clear"), "Goal cleared.");
}

TEST_F(CodexAppServer, ResumeNeedsAThreadThatStartedATurn) {
    const std::string idle = open();
    ASSERT_FALSE(idle.empty());
    server.stop();
    const std::string thread = open();
    ASSERT_FALSE(thread.empty());
    ASSERT_TRUE(server.send(turn_start_request(input, thread, "hello", std::nullopt)));
    interrupt(thread, started_turn(server.answer(kTurnId)));
    server.stop();

    input.session_id = thread;
    ASSERT_TRUE(server.start(input, stderr_file));
    ASSERT_TRUE(server.answer(kInitializeId));
    const auto resumed = server.answer(kThreadId);
    ASSERT_TRUE(resumed && resumed->contains("result")) << resumed.value_or(nullptr);
    EXPECT_EQ(resumed->at("result").at("thread").at("id"), thread);
    server.stop();

    // A thread that never started a turn has nothing stored to resume.
    input.session_id = idle;
    ASSERT_TRUE(server.start(input, stderr_file));
    const auto lost = server.answer(kThreadId);
    ASSERT_TRUE(lost && lost->contains("error")) << lost.value_or(nullptr);
    EXPECT_NE(lost->at("error").at("message").get<std::string>().find("no rollout found"), std::string::npos) << *lost;
}

TEST_F(CodexAppServer, CustomAgentsAndACompactWindowStartIt) {
    agents::CustomAgent del;
    del.name = "del-agent";
    del.description = "Reviews\x7f code";
    del.instructions = "  Say \"hi\"\tand\x7f stop.\n";
    agents::CustomAgent modelled;
    modelled.name = "modelled_2";
    modelled.model = "openai/gpt-5.5";
    modelled.instructions = "Work.";
    agents::CustomAgent hidden = modelled;
    hidden.name = "hidden";
    hidden.model = "codex-auto-review";
    agents::CustomAgent bad = modelled;
    bad.name = "x=1,y";
    input.agents = {del, bad, modelled, hidden};
    input.compact_window = 200000;
    const std::string thread = open();
    ASSERT_FALSE(thread.empty());
    // The model list was read once, for the launch.
    EXPECT_EQ(debug_model_runs(), std::vector<std::string>{"debug models"});

    ASSERT_TRUE(server.send(R"({"id":20,"method":"config/read","params":{"includeLayers":false}})"));
    const auto config = server.answer(20);
    ASSERT_TRUE(config && config->contains("result")) << config.value_or(nullptr);
    const json::Value& read = config->at("result").at("config");
    EXPECT_EQ(read.at("model_auto_compact_token_limit"), 200000);
    const fs::path files = agent_files();
    const json::Value& roles = read.at("agents");
    EXPECT_EQ(roles.at("del-agent").at("description"), "Reviews\x7f code");
    EXPECT_EQ(roles.at("del-agent").at("config_file"), (files / "del-agent.toml").string());
    EXPECT_EQ(roles.at("modelled_2").at("config_file"), (files / "modelled_2.toml").string());
    EXPECT_FALSE(roles.contains("x=1,y"));
    EXPECT_EQ(morvellan_test::read_file(files / "modelled_2.toml"),
              "developer_instructions = \"Work.\"\nmodel = \"gpt-5.5\"\n");
    EXPECT_EQ(morvellan_test::read_file(files / "hidden.toml"), "developer_instructions = \"Work.\"\n");

    // A turn makes Codex read the role files: none is refused.
    ASSERT_TRUE(server.send(turn_start_request(input, thread, "hello", std::nullopt)));
    interrupt(thread, started_turn(server.answer(kTurnId)));
    const std::string err = morvellan_test::read_file(stderr_file);
    EXPECT_EQ(err.find(kMalformedRole), std::string::npos) << err;
}

// The launch's custom agents, handed over on the command line, reach the model as roles it may
// spawn; a name Codex cannot take does not.
TEST_F(CodexAppServer, CustomAgentsReachTheModelAsRoles) {
    morvellan_test::ResponsesStandin model;
    morvellan_test::write_file(home / "config.toml",
                               model.codex_config("gpt-5.1-codex-mini", "MORVELLAN_TEST_CODEX_KEY"));
    agents::CustomAgent reviewer;
    reviewer.name = "code-reviewer";
    reviewer.description = "Reviews the diff line by line";
    reviewer.instructions = "Check every hunk twice.";
    agents::CustomAgent bad = reviewer;
    bad.name = "bad=name";
    bad.description = "Never handed over";
    input.agents = {reviewer, bad};
    const std::string thread = open();
    ASSERT_FALSE(thread.empty());
    ASSERT_TRUE(server.send(turn_start_request(input, thread, "hello", std::nullopt)));
    const std::string turn_id = started_turn(server.answer(kTurnId));
    ASSERT_FALSE(turn_id.empty());
    const auto completed = server.notification("turn/completed", turn_id);
    ASSERT_TRUE(completed) << server.passed_over();
    EXPECT_EQ(completed->at("params").at("turn").at("status"), "completed") << *completed;
    const auto seen = model.seen();
    ASSERT_EQ(seen.size(), 1u);
    // The roles the model may spawn, as the spawn tool's "agent_type" describes them.
    const auto body = json::parse(seen[0].body);
    ASSERT_TRUE(body) << seen[0].body;
    std::string roles;
    for (const json::Value& group : body->value("tools", json::Value::array()))
        if (group.value("name", "") == "multi_agent_v1")
            for (const json::Value& tool : group.value("tools", json::Value::array()))
                if (tool.value("name", "") == "spawn_agent")
                    roles = tool.at("parameters").at("properties").at("agent_type").value("description", "");
    EXPECT_NE(roles.find("\ncode-reviewer: {\nReviews the diff line by line\n}\n"), std::string::npos) << roles;
    EXPECT_EQ(roles.find("bad=name"), std::string::npos) << roles;
    EXPECT_EQ(seen[0].body.find("Never handed over"), std::string::npos);
    EXPECT_EQ(seen[0].body.find("Check every hunk twice."), std::string::npos)
        << "the instructions stay in the role's file";
}

TEST_F(CodexAppServer, TheRealModelList) {
    agents::CustomAgent prefixed;
    prefixed.name = "prefixed";
    prefixed.model = "openai/gpt-5.5";
    agents::CustomAgent hidden = prefixed;
    hidden.name = "hidden";
    hidden.model = "codex-auto-review";
    input.agents = {prefixed, hidden};
    const fs::path files = agent_files();
    EXPECT_EQ(app_server_args(input).size(), 8u);
    EXPECT_EQ(morvellan_test::read_file(files / "prefixed.toml"),
              "developer_instructions = \"\"\nmodel = \"gpt-5.5\"\n");
    EXPECT_EQ(morvellan_test::read_file(files / "hidden.toml"), "developer_instructions = \"\"\n");
    EXPECT_EQ(debug_model_runs().size(), 1u);

    // A list that cannot be read (no CLI) gives no model line; the agents are still handed over.
    use(test_dir() / "missing/codex");
    EXPECT_EQ(app_server_args(input).size(), 8u);
    EXPECT_EQ(morvellan_test::read_file(files / "prefixed.toml"), "developer_instructions = \"\"\n");
}

}  // namespace
}  // namespace morvellan_server::provider::codex::input
