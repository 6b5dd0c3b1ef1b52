#include "harness/agent/turn/system_prompt.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "harness/tools/computer_use_switch/computer_use_switch.h"
#include "harness/tools/describe/catalogue.h"
#include "support/test_dir.h"
#include "system/helpers.h"
#include "system/time.h"

namespace morvellan_server::harness::agent::turn {
namespace {

namespace stdfs = std::filesystem;
using morvellan_test::write_file;

// 2026-03-05T13:30:00Z.
constexpr std::uint64_t kClock = 1772717400000;

const std::string kBase =
    "You are a coding agent working in Morvellan, a desktop workspace, on the user's own machine.\nYou are working in ";
const std::string kGuidance =
    "Help with software engineering tasks: fixing bugs, adding features, refactoring, explaining code.\n- Use the "
    "tools "
    "to look before you act: read files before you edit them, and search the code instead of guessing.\n- Make the "
    "smallest change that does what was asked, in the style of the code around it.\n- Prefer edit_file for changes to "
    "existing files; write_file is for new files or full rewrites.\n- Run the project's own build, lint, or test "
    "commands with bash when they help you check your work.\n- For a task of several steps, keep a checklist with "
    "update_plan: list every step before you start, then call it again with the whole list each time a step starts or "
    "finishes.\n- Ask with ask_user only when a decision is genuinely the user's; otherwise make the sensible "
    "choice.\n- When a tool is denied, do not retry it; find another way or ask.\n- Be brief. Write in Markdown, and "
    "say what you changed and anything left undone when you finish.";
const std::string kPlan =
    "Plan mode is on: do not change anything. Research with the read-only tools, then call propose_plan once with a "
    "concrete, step-by-step implementation plan in Markdown, and stop.";
const std::string kComputer =
    "Computer use is on. computer_screenshot writes a PNG of the screen and returns its path; read it with read_file "
    "to see the screen. The picture is the screen at its own size, so click where you see something. Only on a scaled "
    "display is its width not screenWidth; then multiply a position by screenWidth divided by the picture's width. "
    "Take a screenshot before acting, and again after, because the screen only changes when you act. Prefer a tool "
    "over the screen whenever one exists. Stop and report when a step needs the user's password.";

class ComputerUse {
public:
    explicit ComputerUse(bool on) : was_(tools::computer_use_switch::computer_use_enabled()) {
        tools::computer_use_switch::set_computer_use_enabled(on);
    }
    ~ComputerUse() { tools::computer_use_switch::set_computer_use_enabled(was_); }

private:
    bool was_;
};

class AgentPrompt : public ::testing::Test {
protected:
    stdfs::path folder = morvellan_test::test_dir() / "project";
    stdfs::path outside = morvellan_test::test_dir() / "outside";
    ComputerUse off{false};
    void SetUp() override {
        stdfs::create_directories(folder);
        stdfs::create_directories(outside);
    }
    std::string head(const std::string& root, bool git = false) const {
        return kBase + root + (git ? ", a git repository" : "") + ". Today is 2026-03-05. The platform is linux.\n\n" +
               kGuidance;
    }
    std::string prompt(PromptInputs inputs = {}) const {
        if (inputs.root.empty()) inputs.root = "/work/p";
        return system_prompt(inputs, folder, kClock);
    }
};

TEST_F(AgentPrompt, FixedTextsInTheirOrder) {
    ASSERT_EQ(kBase.size(), 112u);
    ASSERT_EQ(kGuidance.size(), 939u);
    ASSERT_EQ(kPlan.size(), 176u);
    ASSERT_EQ(kComputer.size(), 536u);
    EXPECT_EQ(prompt({"/work/p", std::nullopt, false, "   "}), head("/work/p"));
    // A clock before 1970 counts as 0.
    EXPECT_NE(system_prompt({"/r", {}, false, ""}, folder, 0).find(". Today is 1970-01-01."), std::string::npos);
    EXPECT_EQ(prompt({"/work/p", "", false, ""}), head("/work/p") + "\n\n");
    EXPECT_EQ(prompt({"/work/p", std::nullopt, false, "  be terse \n"}), head("/work/p") + "\n\nbe terse");
    {
        ComputerUse on(true);
        EXPECT_EQ(prompt({"/work/p", std::nullopt, true, ""}), head("/work/p") + "\n\n" + kPlan);
        EXPECT_EQ(prompt(), head("/work/p") + "\n\n" + kComputer);
    }
    write_file(folder / "AGENTS.md", "Use tabs.");
    EXPECT_EQ(prompt({"/work/p", "Mind the tests.", true, "Provider."}),
              head("/work/p") + "\n\nMind the tests.\n\n" + kPlan +
                  "\n\nThe project's instructions, from AGENTS.md:\n\nUse tabs.\n\nProvider.");
    // A .git entry, folder or file, marks a repository.
    stdfs::create_directories(folder / ".git");
    EXPECT_TRUE(prompt().starts_with(head("/work/p", true)));
    stdfs::remove(folder / ".git");
    write_file(folder / ".git", "gitdir: elsewhere\n");
    EXPECT_TRUE(prompt().starts_with(head("/work/p", true)));
}

TEST_F(AgentPrompt, InstructionFilesOnlyWhenRegularTextInsideTheProject) {
    write_file(folder / "CLAUDE.md", "From Claude.");
    const std::string from_claude = head("/work/p") + "\n\nThe project's instructions, from CLAUDE.md:\n\nFrom Claude.";
    EXPECT_EQ(prompt(), from_claude);

    const stdfs::path agents = folder / "AGENTS.md";
    write_file(agents, "caf\xe9");
    EXPECT_EQ(prompt(), from_claude) << "not UTF-8";
    stdfs::remove(agents);
    ASSERT_EQ(::mkfifo(agents.c_str(), 0600), 0);
    EXPECT_EQ(prompt(), from_claude) << "a FIFO would block";
    stdfs::remove(agents);
    stdfs::create_directories(agents);
    EXPECT_EQ(prompt(), from_claude) << "a folder";
    stdfs::remove(agents);
    write_file(outside / "secret.md", "Outside.");
    stdfs::create_symlink(outside / "secret.md", agents);
    EXPECT_EQ(prompt(), from_claude) << "a link to a file outside";
    stdfs::remove(agents);
    stdfs::create_symlink("CLAUDE.md", agents);
    EXPECT_EQ(prompt(), head("/work/p") + "\n\nThe project's instructions, from AGENTS.md:\n\nFrom Claude.")
        << "a link inside";
}

TEST_F(AgentPrompt, LongInstructionsAreCutAt20000Characters) {
    std::string text;
    for (int i = 0; i < 30000; ++i) text += i % 2 ? "\xC3\xA9" : "\xF0\x9F\x98\x80";  // crosses every read piece
    write_file(folder / "AGENTS.md", text);
    const std::string shown = prompt();
    const std::string head_text = head("/work/p") + "\n\nThe project's instructions, from AGENTS.md:\n\n";
    ASSERT_TRUE(shown.starts_with(head_text));
    EXPECT_EQ(shown.substr(head_text.size()), text.substr(0, 10000 * 6));
    // One bad byte far past the cut still makes the file unreadable as text.
    write_file(folder / "AGENTS.md", text + "\xff");
    EXPECT_EQ(prompt(), head("/work/p"));
}

TEST_F(AgentPrompt, TheRequestGivesItsPieces) {
    provider::api::Request request;
    request.root = "/work/r";
    request.instructions = "Be careful.";
    request.plan = true;
    request.systemPrompt = " Provider. ";
    const std::string shown = system_prompt(request, folder);
    const std::string date = system::time::format_iso_ms(system::time::now_ms()).substr(0, 10);
    // Read on both sides of midnight, the date may move on by one day between the two reads.
    const std::string expected_tail =
        ". The platform is linux.\n\n" + kGuidance + "\n\nBe careful.\n\n" + kPlan + "\n\nProvider.";
    EXPECT_TRUE(shown.starts_with(kBase + "/work/r. Today is ")) << shown;
    EXPECT_TRUE(shown.ends_with(expected_tail)) << shown;
    EXPECT_EQ(shown.size(),
              kBase.size() + std::string("/work/r. Today is ").size() + date.size() + expected_tail.size());
}

TEST_F(AgentPrompt, McpToolsFollowTheBuiltInOnes) {
    json::Value definitions = tools::describe::tool_definitions(false);
    const std::size_t built_in = definitions.size();
    std::vector<provider::mcp::McpTool> mcp(2);
    mcp[0].name = "mcp__a__one";
    mcp[0].description = "First";
    mcp[0].parameters = json::Value{{"type", "object"}};
    mcp[1].name = "mcp__b__two";
    mcp_tool_definitions(mcp, definitions);
    ASSERT_EQ(definitions.size(), built_in + 2);
    EXPECT_EQ(
        json::write_text(definitions[built_in]),
        R"({"function":{"description":"First","name":"mcp__a__one","parameters":{"type":"object"}},"type":"function"})");
    EXPECT_EQ(definitions[built_in + 1]["function"]["name"], "mcp__b__two");
    EXPECT_TRUE(definitions[built_in + 1]["function"]["parameters"].is_null());
}

}  // namespace
}  // namespace morvellan_server::harness::agent::turn
