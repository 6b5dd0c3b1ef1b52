#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/test_dir.h"
#include "system/helpers.h"
#include "threads/title/generate.h"

namespace morvellan_server::threads::title {
namespace {

namespace fs = std::filesystem;
using morvellan_test::LogCapture;
using morvellan_test::read_file;
using morvellan_test::ScopedEnv;
using morvellan_test::test_dir;
using morvellan_test::write_file;
using morvellan_test::write_script;
using types::AgentKind;

// Stand-in CLIs first on PATH: each records its arguments (NUL-separated), its folder and that
// folder's mode, prints <name>.out and <name>.err, writes <name>.answer where Codex is told to, and
// exits with <name>.exit, the files being in $TITLE_RECORDS. The PATH the application searches is
// kept for a moment, so the folder on it is one for the whole process; its stand-ins go with each
// test.
class TitleCli : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(tmp()); }
    void TearDown() override {
        for (const char* name : {"claude", "codex"}) fs::remove(bin() / name);
    }

    static fs::path bin() {
        static const fs::path folder = [] {
            std::string pattern = (fs::temp_directory_path() / "title-standins-XXXXXX").string();
            if (::mkdtemp(pattern.data()) == nullptr) std::abort();
            return fs::path(pattern);
        }();
        return folder;
    }
    static fs::path tmp() { return test_dir() / "tmp"; }
    static fs::path record(const std::string& name) { return test_dir() / name; }

    static void stand_in(const std::string& name) {
        const std::string at = "\"$TITLE_RECORDS/" + name;
        write_script(bin() / name,
                     "out=''; prev=''\n"
                     "for a in \"$@\"; do printf '%s\\0' \"$a\"; "
                     "[ \"$prev\" = --output-last-message ] && out=\"$a\"; "
                     "[ \"$prev\" = --output-schema ] && cat \"$a\" > " +
                         at +
                         ".schema\"; "
                         "prev=\"$a\"; done > " +
                         at +
                         ".args\"\n"
                         "pwd > " +
                         at + ".cwd\"; stat -c %a . > " + at +
                         ".mode\"\n"
                         "[ -n \"$out\" ] && [ -f " +
                         at + ".answer\" ] && cat " + at +
                         ".answer\" > \"$out\"\n"
                         "cat " +
                         at + ".out\" 2>/dev/null; cat " + at +
                         ".err\" >&2 2>/dev/null\n"
                         "exit $(cat " +
                         at + ".exit\" 2>/dev/null || echo 0)\n");
    }
    static std::vector<std::string> args_of(const std::string& name) {
        const std::string text = read_file(record(name + ".args"));
        std::vector<std::string> args;
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
            args.push_back(text.substr(start, end - start));
        return args;
    }
    static std::string cwd_of(const std::string& name) {
        std::string text = read_file(record(name + ".cwd"));
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    static fs::path cache() { return fs::path(std::getenv("XDG_CACHE_HOME")) / "morvellan"; }

    ScopedEnv path_{"PATH", bin().string() + ":/usr/bin:/bin"};
    ScopedEnv records_{"TITLE_RECORDS", test_dir().string()};
    // Scratch folders never belong in the shared temporary folder.
    ScopedEnv tmpdir_{"TMPDIR", tmp().string()};
    LogCapture log_;
};

std::vector<std::string> claude_args(const std::string& prompt) {
    return {"-p",
            prompt,
            "--output-format",
            "json",
            "--json-schema",
            std::string(kAnswerSchema),
            "--model",
            "haiku",
            "--tools",
            "",
            "--disable-slash-commands",
            "--strict-mcp-config",
            "--no-session-persistence",
            "--settings",
            R"({"disableAllHooks":true})",
            "--permission-mode",
            "dontAsk"};
}

std::vector<std::string> codex_args(const std::string& folder, const std::optional<std::string>& model,
                                    const std::string& prompt) {
    std::vector<std::string> args{"exec",
                                  "--ephemeral",
                                  "--skip-git-repo-check",
                                  "--sandbox",
                                  "read-only",
                                  "-c",
                                  R"(model_reasoning_effort="low")",
                                  "--output-schema",
                                  folder + "/schema.json",
                                  "--output-last-message",
                                  folder + "/answer.json"};
    if (model) {
        args.emplace_back("-m");
        args.push_back(*model);
    }
    args.push_back(prompt);
    return args;
}

TEST_F(TitleCli, ClaudeGetsTheWholeArgumentListInAPrivateScratchFolderThatIsRemoved) {
    stand_in("claude");
    write_file(record("claude.out"), R"({"type":"result","structured_output":{"title":"\"Fix the parser.\""}})");
    // Shell text and a leading dash in the message stay one argument, never run.
    const std::string message = "--help $(touch pwned) `id`; rm -rf ~\nsecond line";
    EXPECT_EQ(generate_title(message, AgentKind::Claude, "opus"), "Fix the parser");
    EXPECT_EQ(args_of("claude"), claude_args(cli_prompt(message)));
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));

    const fs::path folder = cwd_of("claude");
    EXPECT_EQ(folder.parent_path(), cache());
    EXPECT_TRUE(folder.filename().string().starts_with("morvellan-title-"));
    EXPECT_EQ(folder.filename().string().size(), std::string("morvellan-title-").size() + 36);
    EXPECT_EQ(read_file(record("claude.mode")), "700\n");
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(fs::is_empty(cache()));
    EXPECT_TRUE(fs::is_empty(tmp()));
    EXPECT_EQ(log_.text(), "");
}

TEST_F(TitleCli, ClaudeAnswers) {
    struct Case {
        std::string out;
        std::string exit;
        std::string err;
        std::optional<std::string> title;
        std::string log;
    };
    const std::string long_title(130, 'w');
    const std::vector<Case> cases{
        {"", "1", "  \n bad things happened \n", std::nullopt,
         "[warning] morvellan_server::threads::title: title generation failed: bad things happened\n"},
        {R"({"structured_output":{"title":"ok"}})", "2", "", std::nullopt,
         "[warning] morvellan_server::threads::title: title generation failed: \n"},
        {"not json", "0", "", std::nullopt, ""},
        {R"({"result":"Fix it"})", "0", "", std::nullopt, ""},
        {R"({"structured_output":{"title":7}})", "0", "", std::nullopt, ""},
        {R"({"structured_output":"Fix it"})", "0", "", std::nullopt, ""},
        {R"({"structured_output":{"title":"   "}})", "0", "", std::nullopt, ""},
        {R"({"structured_output":{"title":")" + long_title + R"("}})", "0", "", std::string(120, 'w'), ""},
        {"\n  {\"structured_output\":{\"title\":\"'Spaced out'\"}}  \n", "0", "", "Spaced out", ""},
    };
    stand_in("claude");
    for (const auto& c : cases) {
        write_file(record("claude.out"), c.out);
        write_file(record("claude.exit"), c.exit);
        write_file(record("claude.err"), c.err);
        EXPECT_EQ(generate_title("hello", AgentKind::Claude, std::nullopt), c.title) << c.out;
        EXPECT_EQ(log_.take(), c.log) << c.out;
    }
}

TEST_F(TitleCli, CodexWritesTheSchemaAndReadsTheAnswerFile) {
    stand_in("codex");
    write_file(record("codex.answer"), R"({"title":"Speed up the index."})");
    EXPECT_EQ(generate_title("make the index fast", AgentKind::Codex, "gpt-5.1-codex"), "Speed up the index");
    const std::string folder = cwd_of("codex");
    EXPECT_EQ(args_of("codex"), codex_args(folder, "gpt-5.1-codex", cli_prompt("make the index fast")));
    EXPECT_EQ(read_file(record("codex.schema")), kAnswerSchema);
    EXPECT_EQ(read_file(record("codex.mode")), "700\n");
    EXPECT_FALSE(fs::exists(folder));

    // No model given: no "-m".
    EXPECT_EQ(generate_title("again", AgentKind::Codex, std::nullopt), "Speed up the index");
    EXPECT_EQ(args_of("codex"), codex_args(cwd_of("codex"), std::nullopt, cli_prompt("again")));
}

TEST_F(TitleCli, CodexAnswers) {
    struct Case {
        std::optional<std::string> answer;  // none: the file is never written
        std::string exit;
        std::optional<std::string> title;
    };
    const std::vector<Case> cases{
        {std::nullopt, "0", std::nullopt},
        {"{\"title\":\"ok\"}", "3", std::nullopt},
        {"Fix it", "0", std::nullopt},
        {"\"Fix it\"", "0", std::nullopt},
        {"{\"title\":[\"Fix it\"]}", "0", std::nullopt},
        {"{\"title\":\"`Fix it`\"}", "0", "Fix it"},
    };
    stand_in("codex");
    for (const auto& c : cases) {
        std::error_code ec;
        fs::remove(record("codex.answer"), ec);
        if (c.answer) write_file(record("codex.answer"), *c.answer);
        write_file(record("codex.exit"), c.exit);
        EXPECT_EQ(generate_title("hello", AgentKind::Codex, std::nullopt), c.title) << c.answer.value_or("none");
    }
    EXPECT_TRUE(fs::is_empty(cache()));
}

TEST_F(TitleCli, AntigravityAndOpenCodeTryClaudeThenCodexWithoutAModel) {
    // No Claude Code on this machine: Codex answers, without the chat's model.
    stand_in("codex");
    write_file(record("codex.answer"), R"({"title":"From Codex"})");
    for (const AgentKind kind : {AgentKind::Antigravity, AgentKind::OpenCode}) {
        fs::remove(record("codex.args"));
        EXPECT_EQ(generate_title("hello", kind, "some/model"), "From Codex");
        EXPECT_EQ(args_of("codex"), codex_args(cwd_of("codex"), std::nullopt, cli_prompt("hello")));
    }
    // Claude Code there and answering: Codex is not asked.
    stand_in("claude");
    write_file(record("claude.out"), R"({"structured_output":{"title":"From Claude"}})");
    fs::remove(record("codex.args"));
    EXPECT_EQ(generate_title("hello", AgentKind::OpenCode, std::nullopt), "From Claude");
    EXPECT_FALSE(fs::exists(record("codex.args")));
    // Claude Code failing: Codex in the same folder, which is removed after both.
    write_file(record("claude.exit"), "1");
    EXPECT_EQ(generate_title("hello", AgentKind::Antigravity, std::nullopt), "From Codex");
    EXPECT_EQ(cwd_of("claude"), cwd_of("codex"));
    EXPECT_TRUE(fs::is_empty(cache()));
}

TEST_F(TitleCli, NoCliIsNoTitleAndNoLogLine) {
    for (const AgentKind kind : {AgentKind::Claude, AgentKind::Codex, AgentKind::OpenCode})
        EXPECT_EQ(generate_title("hello", kind, std::nullopt), std::nullopt);
    EXPECT_EQ(log_.text(), "");
    EXPECT_TRUE(fs::is_empty(cache()));
}

TEST_F(TitleCli, ACacheFolderThatCannotBeMadeIsNoTitle) {
    stand_in("claude");
    write_file(record("claude.out"), R"({"structured_output":{"title":"never"}})");
    // A file where the cache folder should be.
    fs::remove_all(cache());
    write_file(cache(), "");
    EXPECT_EQ(generate_title("hello", AgentKind::Claude, std::nullopt), std::nullopt);
    EXPECT_FALSE(fs::exists(record("claude.args")));
}

TEST_F(TitleCli, TheModelSeesTheFirst8000Characters) {
    stand_in("claude");
    write_file(record("claude.out"), R"({"structured_output":{"title":"Long"}})");
    std::string message;
    for (int i = 0; i < 8000; ++i) message += "ü";
    const std::string excerpt = message;
    message += "TAIL";
    EXPECT_EQ(generate_title(message, AgentKind::Claude, std::nullopt), "Long");
    EXPECT_EQ(args_of("claude").at(1), cli_prompt(excerpt));
}

}  // namespace
}  // namespace morvellan_server::threads::title
