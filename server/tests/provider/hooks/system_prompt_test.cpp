#include "provider/hooks/system_prompt.h"

#include <gtest/gtest.h>

#include "support/result_assert.h"
#include "system/helpers.h"
#include "system/process/process.h"

namespace morvellan_server::provider::hooks {
namespace {

struct ModeRun {
    std::string out;
    std::optional<int> code;
};

// The mode as a process of its own, with the variable set or removed and the arguments given.
ModeRun run_mode(const std::optional<std::string>& prompt, std::vector<std::string> extra = {}) {
    system::process::Command command;
    command.program = MORVELLAN_TEST_HOOK_MODES;
    command.args = {"--system-prompt-hook"};
    command.args.insert(command.args.end(), extra.begin(), extra.end());
    if (prompt)
        command.set_env(std::string(kSystemPromptVar), *prompt);
    else
        command.remove_env(std::string(kSystemPromptVar));
    command.stdin_stream = system::process::PipeStream{};  // the payload is never read
    command.stdout_stream = system::process::PipeStream{};
    auto child = system::process::spawn(command);
    if (!child) return {"spawn failed: " + child.error(), std::nullopt};
    (void)system::process::write_all(child->stdin_pipe(), R"({"hook_event_name":"SessionStart"})");
    ModeRun run{morvellan_test::read_to_end(child->stdout_pipe()), std::nullopt};
    if (auto status = child->wait()) run.code = status->code;
    return run;
}

TEST(SystemPromptHookMode, AnswersAsAProcess) {
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {"Line one\nsays \"hi\"", R"({"injectSteps":[{"systemMessage":{"systemMessage":"Line one\nsays \"hi\""}}]})"},
        {"   lead", R"({"injectSteps":[{"systemMessage":{"systemMessage":"   lead"}}]})"},
        {" \n\t \n", "{}"},
        {"", "{}"},
        {std::nullopt, "{}"},
    };
    for (const auto& [prompt, answer] : cases) {
        const ModeRun run = run_mode(prompt);
        EXPECT_EQ(run.out, answer + "\n") << prompt.value_or("(unset)");
        EXPECT_EQ(run.code, 0);
    }
    const ModeRun extra = run_mode("p", {"--ignored", "more"});
    EXPECT_EQ(extra.out, R"({"injectSteps":[{"systemMessage":{"systemMessage":"p"}}]})"
                         "\n");
    EXPECT_EQ(extra.code, 0);
}

TEST(SystemPromptHookMode, ClosedOutputStillExitsZero) {
    system::process::Command command;
    command.program = MORVELLAN_TEST_HOOK_MODES;
    command.args = {"--system-prompt-hook"};
    command.set_env(std::string(kSystemPromptVar), "p");
    command.stdout_stream = system::process::PipeStream{};
    auto child = system::process::spawn(command);
    ASSERT_TRUE(child);
    child->stdout_pipe().reset();
    MV_ASSERT_OK_AND_ASSIGN(const auto status, child->wait());
    EXPECT_EQ(status.code, 0);
}

TEST(SystemPromptAnswer, InvalidUtf8IsNoPrompt) {
    EXPECT_EQ(system_prompt_answer("a\xff"), "{}");
    EXPECT_EQ(system_prompt_answer("\xe2\x80\x83x"), R"({"injectSteps":[{"systemMessage":{"systemMessage":")"
                                                     "\xe2\x80\x83x\"}}]}");
    // Unicode white space only is blank too.
    EXPECT_EQ(system_prompt_answer("\xe2\x80\x83\xc2\xa0"), "{}");
}

TEST(SystemPromptEnv, BlankGivesNothingLongFailsClearly) {
    using Pair = std::pair<std::string, std::string>;
    MV_ASSERT_OK_AND_ASSIGN(auto none, system_prompt_env(std::nullopt));
    EXPECT_EQ(none, std::nullopt);
    MV_ASSERT_OK_AND_ASSIGN(auto blank, system_prompt_env(" \xe2\x80\x83\n"));
    EXPECT_EQ(blank, std::nullopt);
    MV_ASSERT_OK_AND_ASSIGN(auto kept, system_prompt_env("  p \n"));
    EXPECT_EQ(kept, Pair("MORVELLAN_SYSTEM_PROMPT", "  p \n"));

    const std::size_t fits = kMaxEnvString - kSystemPromptVar.size() - 1;
    MV_ASSERT_OK_AND_ASSIGN(auto longest, system_prompt_env(std::string(fits, 'x')));
    ASSERT_TRUE(longest);
    // The longest one really starts: the process sees it whole.
    const ModeRun run = run_mode(longest->second);
    EXPECT_EQ(run.out.size(),
              std::string(R"({"injectSteps":[{"systemMessage":{"systemMessage":""}}]})").size() + fits + 1);

    auto too_long = system_prompt_env(std::string(fits + 1, 'x'));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error(),
              "The system prompt is too long to hand to the Antigravity CLI (131048 bytes; at most 131047)");
}

}  // namespace
}  // namespace morvellan_server::provider::hooks
