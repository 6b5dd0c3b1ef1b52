#include "provider/codex/input.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agents/cli_files.h"
#include "json/value.h"
#include "provider/turn/message_text.h"
#include "support/log_capture.h"
#include "support/read_file.h"
#include "support/scoped_env.h"
#include "support/test_dir.h"
#include "system/helpers.h"

namespace morvellan_server::provider::codex::input {
namespace {

namespace fs = std::filesystem;
using morvellan_test::test_dir;
using types::AccessMode;
using types::Attachment;
using types::AttachmentKind;
using Lines = std::vector<std::string>;

using morvellan_test::write_file;

json::Value parse(const std::string& line) { return *json::parse(line); }

// Every test sees Codex's configuration only where it puts one.
class CodexInput : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(codex_home);
        input.cwd = "/p";
        input.text = "hi";
    }
    fs::path codex_home = test_dir() / "codex-home";
    morvellan_test::ScopedEnv home_env{"CODEX_HOME", codex_home.string()};
    turn::LaunchInput input;
};

using CodexInputLines = CodexInput;

TEST_F(CodexInputLines, OpeningLinesOfANewAndAResumedThread) {
    EXPECT_EQ(start_session(input),
              (Lines{R"({"id":1,"method":"initialize","params":{"capabilities":{"experimentalApi":true},)"
                     R"("clientInfo":{"name":"morvellan","title":"Morvellan","version":"26.11.10"}}})",
                     R"({"method":"initialized"})",
                     R"({"id":12,"method":"skills/extraRoots/set","params":{"extraRoots":[]}})",
                     R"({"id":2,"method":"thread/start","params":{"cwd":"/p"}})"}));
    input.session_id = "th-1";
    input.model = "gpt-5.5";
    input.system_prompt = "Be \"brief\".";
    input.skills_dir = "/launch/codex/skills";
    const Lines resumed = start_session(input);
    ASSERT_EQ(resumed.size(), 4u);
    EXPECT_EQ(resumed[2],
              R"({"id":12,"method":"skills/extraRoots/set","params":{"extraRoots":["/launch/codex/skills"]}})");
    EXPECT_EQ(resumed[3], R"({"id":2,"method":"thread/resume","params":{"cwd":"/p","developerInstructions":)"
                          R"("Be \"brief\".","excludeTurns":true,"model":"gpt-5.5","threadId":"th-1"}})");
    // The fresh start after a lost thread keeps the model and instructions, without the id.
    EXPECT_EQ(thread_params(input, std::nullopt),
              parse(R"({"cwd":"/p","developerInstructions":"Be \"brief\".","model":"gpt-5.5"})"));
}

TEST_F(CodexInputLines, AccessModesPlanModeAndCollaborationModels) {
    struct Mode {
        AccessMode mode;
        const char* fields;
    };
    const Mode modes[] = {
        {AccessMode::Supervised, R"("approvalPolicy":"untrusted","approvalsReviewer":"user")"},
        {AccessMode::AutoAcceptEdits, R"("approvalPolicy":"on-request","approvalsReviewer":"user")"},
        {AccessMode::Auto, R"("approvalPolicy":"on-request","approvalsReviewer":"auto_review")"},
        {AccessMode::FullAccess, R"("approvalPolicy":"never","approvalsReviewer":"user")"},
    };
    const char* sandboxes[] = {"readOnly", "workspaceWrite", "workspaceWrite", "dangerFullAccess"};
    for (std::size_t i = 0; i < 4; ++i) {
        input.access_mode = modes[i].mode;
        EXPECT_EQ(turn_start_request(input, "T", "hi", std::nullopt),
                  std::string(R"({"id":3,"method":"turn/start","params":{)") + modes[i].fields +
                      R"(,"cwd":"/p","input":[{"text":"hi","type":"text"}],"sandboxPolicy":{"type":")" + sandboxes[i] +
                      R"("},"threadId":"T"}})")
            << i;
    }

    EXPECT_EQ(kPlanModeText.size(), 401u);
    input.access_mode = AccessMode::FullAccess;
    input.model = "m";
    input.effort = "high";
    input.plan_mode = true;
    EXPECT_EQ(turn_start_request(input, "T", "hi", "ignored"),
              R"({"id":3,"method":"turn/start","params":{"approvalPolicy":"never","approvalsReviewer":"user",)"
              R"("collaborationMode":{"mode":"plan","settings":{"developer_instructions":")" +
                  std::string(kPlanModeText) +
                  R"(","model":"m","reasoning_effort":"high"}},"cwd":"/p","effort":"high",)"
                  R"("input":[{"text":"hi","type":"text"}],"model":"m","sandboxPolicy":{"type":"dangerFullAccess"},)"
                  R"("threadId":"T"}})");

    // Which model the collaboration mode names, and that a missing effort is null there.
    input.plan_mode = false;
    input.effort.reset();
    const auto collaboration = [&](std::optional<std::string_view> fallback) -> std::optional<json::Value> {
        const json::Value params = parse(turn_start_request(input, "T", "hi", fallback)).at("params");
        EXPECT_EQ(params.contains("model"), input.model.has_value());
        EXPECT_FALSE(params.contains("effort"));
        if (!params.contains("collaborationMode")) return std::nullopt;
        return params.at("collaborationMode");
    };
    EXPECT_EQ(collaboration("thread-model"),
              parse(R"({"mode":"default","settings":{"developer_instructions":null,"model":"m",)"
                    R"("reasoning_effort":null}})"));
    input.model.reset();
    EXPECT_EQ(collaboration("thread-model")->at("settings").at("model"), "thread-model");
    EXPECT_EQ(collaboration(std::nullopt), std::nullopt) << "no model anywhere: no member";
    write_file(codex_home / "config.toml", "model = \"from-config\"\n");
    EXPECT_EQ(collaboration(std::nullopt)->at("settings").at("model"), "from-config");
}

TEST_F(CodexInputLines, AnEmptyTextSendsAnEmptyInput) {
    input.attachments = {{AttachmentKind::Image, "/p/a.png", "a.png"}};
    EXPECT_EQ(parse(turn_start_request(input, "T", "", std::nullopt)).at("params").at("input"), json::Value::array());
}

TEST_F(CodexInputLines, InterruptSteerAndAnswers) {
    EXPECT_EQ(interrupt_turn("T", "U"),
              R"({"id":13,"method":"turn/interrupt","params":{"threadId":"T","turnId":"U"}})");
    EXPECT_EQ(pause_goal("T"), R"({"id":11,"method":"thread/goal/set","params":{"status":"paused","threadId":"T"}})");
    EXPECT_EQ(steer_turn("T", "U", "more $review",
                         {{AttachmentKind::Image, "/p/i.png", "i.png"}, {AttachmentKind::File, "/p/f", "f"}}),
              R"({"id":4,"method":"turn/steer","params":{"expectedTurnId":"U","input":[{"text":"more $review",)"
              R"("type":"text"},{"path":"/p/i.png","type":"localImage"}],"threadId":"T"}})");

    const types::Answers answers = {{"size", {"L"}}, {"color", {"Red", "Blue"}}};
    struct Row {
        const char* reference;
        bool allow;
        const char* reply;
    };
    const Row rows[] = {
        {R"({"id":5})", true, R"({"id":5,"result":{"decision":"accept"}})"},
        {R"({"id":"req-1"})", false, R"({"id":"req-1","result":{"decision":"decline"}})"},
        {R"({})", true, R"({"id":null,"result":{"decision":"accept"}})"},
        {R"(null)", false, R"({"id":null,"result":{"decision":"decline"}})"},
        {R"({"id":0,"question":false})", true, R"({"id":0,"result":{"decision":"accept"}})"},
        {R"({"id":7,"question":true})", true,
         R"({"id":7,"result":{"answers":{"color":{"answers":["Red","Blue"]},"size":{"answers":["L"]}}}})"},
        {R"({"id":"q","question":true})", false, R"({"id":"q","result":{"answers":{}}})"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(answer_request(parse(row.reference), row.allow, answers), row.reply) << row.reference;
    }
}

class CodexSkillItems : public CodexInput {
protected:
    void SetUp() override {
        CodexInput::SetUp();
        write_file(skills / "review-folder/SKILL.md", "---\nname: review\ndescription: Reviews\n---\n");
        write_file(skills / "lint/SKILL.md", "lint the code");
    }
    json::Value items(std::string_view text, std::optional<std::string> folder) {
        return input_items(text, {}, folder);
    }
    json::Value skill(std::string_view name, std::string_view folder) {
        return {{"name", std::string(name)},
                {"path", fs::canonical(skills / folder / "SKILL.md").string()},
                {"type", "skill"}};
    }
    json::Value text(std::string_view t) { return {{"text", std::string(t)}, {"type", "text"}}; }
    fs::path skills = test_dir() / "launch/codex/skills";
};

TEST_F(CodexSkillItems, TheFirstMentionOfAKnownSkill) {
    const std::string folder = skills.string();
    struct Row {
        const char* text;
        std::optional<std::pair<const char*, const char*>> skill;
    };
    const Row rows[] = {
        {"please $review now", std::pair{"review", "review-folder"}},
        {"$unknown first, then $review). and $lint", std::pair{"review", "review-folder"}},
        {"$lint: $review", std::pair{"lint", "lint"}},
        {"$Review differs in case", std::nullopt},
        {"($review) is no mention", std::nullopt},
        {"$review-folder names the folder, not the skill", std::nullopt},
        {"x\xC2\xA0$review\xE3\x80\x80now", std::pair{"review", "review-folder"}},  // no-break and ideographic spaces
        {"$re\xffview$review", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& row : rows) {
        json::Value expected = json::Value::array({text(row.text)});
        if (row.skill) expected.push_back(skill(row.skill->first, row.skill->second));
        EXPECT_EQ(items(row.text, folder), expected) << row.text;
    }
    // Without a folder no skill is looked for.
    EXPECT_EQ(items("$review", std::nullopt), json::Value::array({text("$review")}));
}

TEST_F(CodexSkillItems, FoldersThatHoldNoSkills) {
    write_file(test_dir() / "plain", "x");
    fs::create_symlink(test_dir() / "nowhere", test_dir() / "dangling");
    fs::create_symlink(test_dir() / "plain", test_dir() / "to-plain");
    for (const char* name : {"missing", "plain", "dangling", "to-plain"}) {
        EXPECT_EQ(items("$review", (test_dir() / name).string()), json::Value::array({text("$review")})) << name;
    }
}

TEST_F(CodexSkillItems, ImagesFollowTheSkillFilesAddNothing) {
    const std::vector<Attachment> attachments = {{AttachmentKind::Image, "/p/one.png", "one.png"},
                                                 {AttachmentKind::File, "/p/notes.txt", "notes.txt"},
                                                 {AttachmentKind::Folder, "/p/src", "src"},
                                                 {AttachmentKind::Image, "/p/two.png", "two.png"}};
    EXPECT_EQ(input_items("$review", attachments, skills.string()),
              json::Value::array({text("$review"),
                                  skill("review", "review-folder"),
                                  {{"path", "/p/one.png"}, {"type", "localImage"}},
                                  {{"path", "/p/two.png"}, {"type", "localImage"}}}));
}

TEST_F(CodexSkillItems, AMegabyteOfDollarWordsNamingNoSkill) {
    std::string big;
    for (int i = 0; i < 100'000; ++i) big += i % 2 ? "$revie!!! " : "$)))))))) ";
    ASSERT_GE(big.size(), 1'000'000u);
    EXPECT_EQ(items(big, skills.string()), json::Value::array({text(big)}));
    big += "$lint";
    EXPECT_EQ(items(big, skills.string()), json::Value::array({text(big), skill("lint", "lint")}));
}

using CodexGoals = CodexInput;

TEST_F(CodexGoals, MessageRequests) {
    input.text = "prepared text";
    input.model = "m";
    const std::vector<Attachment> file = {{AttachmentKind::File, "/p/a.txt", "a.txt"}};
    const auto turn = [&](std::string_view text) { return turn_start_request(input, "T", text, "fb"); };
    struct Row {
        const char* message;
        bool attached;
        Lines lines;
    };
    const std::string get = R"({"id":10,"method":"thread/goal/get","params":{"threadId":"T"}})";
    const Row rows[] = {
        {"/goal", false, {get}},
        {"  /goal  ", true, {get}},
        {"/goal clear", false, {R"({"id":10,"method":"thread/goal/clear","params":{"threadId":"T"}})"}},
        {"/goal pause", false, {R"({"id":10,"method":"thread/goal/set","params":{"status":"paused","threadId":"T"}})"}},
        {"/goal resume", true, {turn("")}},
        {"/goal Make It \"fast\"",
         false,
         {R"({"id":11,"method":"thread/goal/clear","params":{"threadId":"T"}})",
          R"({"id":11,"method":"thread/goal/set","params":{"objective":"Make It \"fast\"","status":"paused",)"
          R"("threadId":"T"}})",
          turn("Make It \"fast\"")}},
        {"/goal ship it",
         true,
         {R"({"id":11,"method":"thread/goal/clear","params":{"threadId":"T"}})",
          R"({"id":11,"method":"thread/goal/set","params":{"objective":"ship it","status":"paused","threadId":"T"}})",
          ""}},
        {" \t/compact \n", false, {R"({"id":3,"method":"thread/compact/start","params":{"threadId":"T"}})"}},
        {"/compact", true, {""}},
        {"/Compact", false, {turn("prepared text")}},
        {"/compact now", false, {turn("prepared text")}},
        {"hello", false, {turn("prepared text")}},
        {"hello", true, {""}},
    };
    for (const auto& row : rows) {
        input.attachments = row.attached ? file : std::vector<Attachment>{};
        Lines expected = row.lines;
        // A turn with attachments carries their lines after its text.
        if (expected.back().empty()) {
            const std::string_view message = row.message;
            expected.back() = turn(turn::text_with_attachments(
                message.starts_with("/goal") ? "ship it" : "prepared text", input.attachments));
        }
        Lines got;
        for (const auto& event : message_requests(input, row.message, "T", "fb")) {
            ASSERT_TRUE(std::holds_alternative<parsed::StdinReply>(event)) << row.message;
            got.push_back(std::get<parsed::StdinReply>(event).line);
        }
        EXPECT_EQ(got, expected) << row.message;
    }
}

TEST_F(CodexGoals, GoalObjects) {
    using types::Goal;
    using types::GoalStatus;
    struct Row {
        const char* json;
        std::optional<Goal> goal;
    };
    const Row rows[] = {
        {R"({"objective":"o","status":"active","createdAt":1700000000})",
         Goal{"o", GoalStatus::Active, 1'700'000'000'000, 0, std::nullopt, std::nullopt, std::nullopt}},
        {R"({"objective":"o","status":"paused","createdAt":1700000000000})",
         Goal{"o", GoalStatus::Paused, 1'700'000'000'000, 0, std::nullopt, std::nullopt, std::nullopt}},
        {R"({"objective":"o","status":"complete","createdAt":999999999999})",
         Goal{"o", GoalStatus::Complete, 999'999'999'999'000, 0, std::nullopt, std::nullopt, std::nullopt}},
        // What Codex itself answers.
        {R"({"threadId":"t","objective":"make it fast","status":"blocked","tokenBudget":null,"tokensUsed":12,)"
         R"("timeUsedSeconds":3,"createdAt":1798361400,"updatedAt":1798361401})",
         Goal{"make it fast", GoalStatus::Blocked, 1'798'361'400'000, 0, 12, std::nullopt, 3}},
        {R"({"objective":"o","status":"usageLimited","tokenBudget":500})",
         Goal{"o", GoalStatus::UsageLimited, 0, 0, std::nullopt, 500, std::nullopt}},
        {R"({"objective":"o","status":"budgetLimited","createdAt":-5,"tokensUsed":-1,"timeUsedSeconds":1.5})",
         Goal{"o", GoalStatus::BudgetLimited, 0, 0, std::nullopt, std::nullopt, std::nullopt}},
        {R"({"objective":"o","status":"active","createdAt":"yesterday"})",
         Goal{"o", GoalStatus::Active, 0, 0, std::nullopt, std::nullopt, std::nullopt}},
        {R"({"objective":"o","status":"running"})", std::nullopt},
        {R"({"objective":"o","status":"Active"})", std::nullopt},
        {R"({"objective":"o"})", std::nullopt},
        {R"({"objective":5,"status":"active"})", std::nullopt},
        {R"({"status":"active"})", std::nullopt},
        {R"(null)", std::nullopt},
        {R"(["o","active"])", std::nullopt},
    };
    for (const auto& row : rows) EXPECT_EQ(goal_from_json(parse(row.json)), row.goal) << row.json;
}

TEST_F(CodexGoals, ReplyTexts) {
    const char* goal = R"({"goal":{"objective":"make it fast","status":"paused","createdAt":1}})";
    struct Row {
        const char* message;
        const char* result;
        const char* text;
    };
    const Row rows[] = {
        {"/goal clear", R"({"cleared":true})", "Goal cleared."},
        {"/goal stop", R"({"cleared":false})", "No goal to clear."},
        {"/goal clear", R"({})", "No goal to clear."},
        {"/goal clear", R"({"cleared":"true"})", "No goal to clear."},
        {"/goal pause", R"(null)", "Goal paused. Send /goal resume to continue."},
        {"/goal", R"({"goal":null})", "No goal is set."},
        {"/goal", goal, "Goal: make it fast"},
        {"/goal", R"({"goal":{"objective":"x","status":"weird"}})", "No goal is set."},
        {"/goal", R"([])", "No goal is set."},
        {"/goal something", goal, "Goal: make it fast"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(goal_reply_text(row.message, parse(row.result)), row.text) << row.message << " " << row.result;
    }
}

class CodexAgents : public CodexInput {
protected:
    agents::CustomAgent agent(std::string name) {
        agents::CustomAgent a;
        a.name = std::move(name);
        a.instructions = "Do the work.";
        return a;
    }
    Lines args() {
        return app_server_args_in(input, launch, [this] {
            ++model_reads;
            return models;
        });
    }
    // The "-c" pairs of one agent, its file read back.
    std::string file_of(const std::string& name) {
        return morvellan_test::read_file(launch / "agents" / agents::key_folder_name(input.cwd) / (name + ".toml"));
    }
    std::string config_file(const std::string& name) {
        return "agents." + name + ".config_file=\"" +
               (launch / "agents" / agents::key_folder_name(input.cwd) / (name + ".toml")).string() + "\"";
    }
    fs::path launch = test_dir() / "cache/launch/codex";
    std::vector<cli_info::CodexModel> models = {
        {.slug = "gpt-5.5", .displayName = "GPT-5.5", .listed = true},
        {.slug = "codex-auto-review", .displayName = "Review", .listed = false},
        {.slug = "o3", .displayName = "o3", .listed = true},
    };
    int model_reads = 0;
};

TEST_F(CodexAgents, DescriptionsInstructionsAndModels) {
    input.cwd = "/home/u/project";
    auto plain = agent("plain");
    plain.instructions = "\n  Say \"hi\"\tthen\x7f stop.  \n";
    auto titled = agent("titled");
    titled.title = "The \"Title\"";
    auto described = agent("described_1");
    described.title = "ignored";
    described.description = "Reviews\x7f code\n";
    auto prefixed = agent("prefixed");
    prefixed.model = "openai/gpt-5.5";
    auto whole = agent("whole");
    whole.model = "o3";
    auto hidden = agent("hidden");
    hidden.model = "codex-auto-review";
    auto unknown = agent("unknown");
    unknown.model = "router/openai/o3";  // only the part after the first "/" is compared
    input.agents = {plain, titled, described, prefixed, whole, hidden, unknown};

    morvellan_test::LogCapture log;
    EXPECT_EQ(args(), (Lines{"-c", "agents.plain.description=\"plain\"",
                             "-c", config_file("plain"),
                             "-c", "agents.titled.description=\"The \\\"Title\\\"\"",
                             "-c", config_file("titled"),
                             "-c", "agents.described_1.description=\"Reviews\\u007f code\\n\"",
                             "-c", config_file("described_1"),
                             "-c", "agents.prefixed.description=\"prefixed\"",
                             "-c", config_file("prefixed"),
                             "-c", "agents.whole.description=\"whole\"",
                             "-c", config_file("whole"),
                             "-c", "agents.hidden.description=\"hidden\"",
                             "-c", config_file("hidden"),
                             "-c", "agents.unknown.description=\"unknown\"",
                             "-c", config_file("unknown")}));
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(model_reads, 1);
    EXPECT_EQ(file_of("plain"), "developer_instructions = \"Say \\\"hi\\\"\\tthen\\u007f stop.\"\n");
    EXPECT_EQ(file_of("prefixed"), "developer_instructions = \"Do the work.\"\nmodel = \"gpt-5.5\"\n");
    EXPECT_EQ(file_of("whole"), "developer_instructions = \"Do the work.\"\nmodel = \"o3\"\n");
    EXPECT_EQ(file_of("hidden"), "developer_instructions = \"Do the work.\"\n");
    EXPECT_EQ(file_of("unknown"), "developer_instructions = \"Do the work.\"\n");
    // The same launch again writes the same files and arguments.
    EXPECT_EQ(args(), args());
}

TEST_F(CodexAgents, TheModelListIsReadOnlyForAnAgentThatNamesAModel) {
    input.agents = {agent("a"), agent("b")};
    EXPECT_EQ(args().size(), 8u);
    EXPECT_EQ(model_reads, 0);
    input.agents[1].model = "o3";
    models.clear();  // a list that cannot be read is empty
    EXPECT_EQ(args().size(), 8u);
    EXPECT_EQ(model_reads, 1);
    EXPECT_EQ(file_of("b"), "developer_instructions = \"Do the work.\"\n");
    input.agents.clear();
    EXPECT_TRUE(args().empty());
    EXPECT_TRUE(app_server_args(input).empty());
}

TEST_F(CodexAgents, NamesCodexCannotTakeAndFailingWritesAreSkipped) {
    const std::string longest(64, 'n');
    auto described = agent("too-long-description");
    described.description = std::string(140'000, 'd');
    // Each refused name and how the warning writes it: as a JSON string, so no name starts a line.
    struct Refused {
        std::string name;
        std::string written;
    };
    const std::vector<Refused> refused = {
        {"a.b", "\"a.b\""},
        {"x=1,y", "\"x=1,y\""},
        {"../x", "\"../x\""},
        {std::string(65, 'n'), "\"" + std::string(65, 'n') + "\""},
        {"", "\"\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"x\n[error] forged: line", "\"x\\n[error] forged: line\""},
        {"q\"\r\\", "\"q\\\"\\r\\\\\""},
    };
    for (const auto& r : refused) input.agents.push_back(agent(r.name));
    for (const auto& a : {agent(longest), agent("broken"), described, agent("Ok_name-2")}) input.agents.push_back(a);
    // A folder in the place of the file makes its write fail.
    fs::create_directories(launch / "agents" / agents::key_folder_name(input.cwd) / "broken.toml" / "inside");
    morvellan_test::LogCapture log;
    EXPECT_EQ(args(), (Lines{"-c", "agents." + longest + ".description=\"" + longest + "\"", "-c", config_file(longest),
                             "-c", "agents.Ok_name-2.description=\"Ok_name-2\"", "-c", config_file("Ok_name-2")}));
    const std::string warning = "[warning] morvellan_server::provider::codex::input: failed to hand Codex the agent ";
    const std::string rule = ": Codex takes agent names of 1 to 64 letters A-Z or a-z, digits, \"_\" and \"-\"\n";
    const std::string text = log.text();
    for (const auto& r : refused) EXPECT_NE(text.find(warning + r.written + rule), std::string::npos) << r.written;
    EXPECT_EQ(text.find("\n[error]"), std::string::npos) << text;
    EXPECT_NE(text.find(warning + "\"broken\": "), std::string::npos) << text;
    EXPECT_NE(text.find(warning + "\"too-long-description\": its description is longer than one argument may be\n"),
              std::string::npos)
        << text;
    EXPECT_FALSE(fs::exists(launch / "agents" / agents::key_folder_name(input.cwd) / "a.b.toml"));
}

TEST_F(CodexAgents, TwoLaunchesAtOnceWriteWholeFiles) {
    auto long_one = agent("long");
    long_one.instructions = std::string(200'000, 'x');
    input.agents = {long_one, agent("short")};
    std::vector<Lines> got(2);
    std::vector<std::thread> launches;
    for (auto& out : got)
        launches.emplace_back([&, out = &out] {
            for (int i = 0; i < 20; ++i)
                *out = app_server_args_in(input, launch, [] { return std::vector<cli_info::CodexModel>(); });
        });
    for (auto& launch_thread : launches) launch_thread.join();
    EXPECT_EQ(got[0], got[1]);
    EXPECT_EQ(got[0].size(), 8u);
    EXPECT_EQ(file_of("long"), "developer_instructions = \"" + long_one.instructions + "\"\n");
    EXPECT_EQ(file_of("short"), "developer_instructions = \"Do the work.\"\n");
}

TEST_F(CodexAgents, CompactWindowOverride) {
    EXPECT_TRUE(config_override_args(input).empty());
    input.compact_window = 200000;
    EXPECT_EQ(config_override_args(input), (Lines{"-c", "model_auto_compact_token_limit=200000"}));
}

}  // namespace
}  // namespace morvellan_server::provider::codex::input
