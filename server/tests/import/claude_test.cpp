#include "import/claude.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "import/import_fixture.h"
#include "json/value.h"
#include "support/peak_memory.h"
#include "support/peers.h"
#include "support/scoped_env.h"
#include "support/test_dir.h"
#include "system/fs/forked.h"

namespace morvellan_server::import::claude {
namespace {

namespace fs = std::filesystem;
using json::Value;
using ::testing::HasSubstr;

std::string line(const Value& value) { return value.dump() + "\n"; }

Value user(const Value& content, const std::string& at = "2026-01-02T03:04:05.000Z") {
    return {{"type", "user"},
            {"sessionId", "s-1"},
            {"cwd", "/work/a"},
            {"timestamp", at},
            {"message", {{"role", "user"}, {"content", content}}}};
}

Value assistant(const Value& content, const std::string& at = "2026-01-02T03:04:06.000Z") {
    return {{"type", "assistant"},
            {"sessionId", "s-1"},
            {"cwd", "/work/a"},
            {"timestamp", at},
            {"message", {{"role", "assistant"}, {"content", content}}}};
}

std::vector<std::pair<types::Role, std::string>> texts(const ImportedConversation& c) {
    std::vector<std::pair<types::Role, std::string>> out;
    for (const auto& m : c.messages) out.emplace_back(m.role, m.text);
    return out;
}

class ImportClaude : public morvellan_test::ImportTest {
protected:
    fs::path config = morvellan_test::test_dir() / "claude";
    morvellan_test::ScopedEnv env{"CLAUDE_CONFIG_DIR", config.string()};
};

TEST_F(ImportClaude, AFolderWithoutProjectsSaysSoAndGivesNothing) {
    fs::create_directories(config);
    EXPECT_TRUE(read_sessions().empty());
    EXPECT_THAT(imports_log(), HasSubstr("Claude: reading " + (config / "projects").string() + " (exists: false)"));
}

TEST_F(ImportClaude, AnEmptyConfigVariableCountsAsUnset) {
    morvellan_test::ScopedEnv empty("CLAUDE_CONFIG_DIR", "");
    write(home() / ".claude/projects/p/one.jsonl", line(user("hello")));
    const auto sessions = read_sessions();
    ASSERT_EQ(sessions.size(), 1U);
    EXPECT_EQ(sessions[0].id, "s-1");
}

// Transcripts in project folders and their subagents folders only; a loop, a FIFO and a text file
// cost nothing and never wait.
TEST_F(ImportClaude, WalksProjectFoldersAndTheirSubagentRuns) {
    const fs::path projects = config / "projects";
    write(projects / "p/main.jsonl", line(user("main")));
    Value side = user("side");
    side["isSidechain"] = true;
    side["sessionId"] = "s-2";
    write(projects / "p/main/subagents/agent-a1.jsonl", line(side));
    write(projects / "p/main/subagents/notes.txt", line(user("not a transcript")));
    write(projects / "loose.jsonl", line(user("directly in projects")));
    ASSERT_EQ(::mkfifo((projects / "p/waits.jsonl").c_str(), 0600), 0);
    auto seen = [] {
        std::vector<std::string> out;
        for (const auto& s : read_sessions()) out.push_back(s.messages.at(0).text + (s.subagent ? " (sub)" : ""));
        return out;
    };
    EXPECT_THAT(seen(), ::testing::UnorderedElementsAre("main", "side (sub)"));
    EXPECT_THAT(imports_log(),
                HasSubstr("Claude: couldn't read " + (projects / "p/waits.jsonl").string() + ": not a regular file"));
    // Linked to its parent, the entry reads as one more project folder, one level deep.
    fs::create_symlink(projects, projects / "loop");
    EXPECT_THAT(seen(), ::testing::UnorderedElementsAre("main", "side (sub)", "directly in projects"));
}

TEST_F(ImportClaude, KeepsTheTurnsThePersonAndTheAgentWrote) {
    Value side = user("from a side chain", "2020-01-01T00:00:00.000Z");
    side["isSidechain"] = true;
    side["sessionId"] = "side-session";
    side["cwd"] = "/side";
    Value meta = user("meta text");
    meta["isMeta"] = true;
    Value notice = user("<task-notification>\n<task-id>b1</task-id>\n<status>completed</status>");
    notice["origin"] = {{"kind", "task-notification"}};
    const std::string text = line(side) + "garbage that is no json\n\n" + line({{"type", "progress"}}) +
                             line({{"type", "ai-title"}, {"aiTitle", "AI named it"}}) + line(meta) +
                             line(user("<command-name>/model</command-name>")) +
                             line(user("<local-command-stdout>x</local-command-stdout>")) +
                             line(user("Caveat: The messages below were generated")) + line(notice) +
                             user(" <command-kept> typed  ").dump() + "\r\n" + line(user("  \n ")) +
                             line(user(Value::array({{{"type", "text"}, {"text", "one"}},
                                                     {{"type", "image"}, {"text", "skipped"}},
                                                     {{"type", "text"}, {"text", "two"}}}))) +
                             line(assistant(Value::array({{{"type", "text"}, {"text", "first"}},
                                                          {{"type", "tool_use"}, {"name", "Bash"}},
                                                          {{"type", "text"}, {"text", "second"}}}),
                                            "2026-01-02T03:04:07.000Z")) +
                             line(assistant("a plain string gives nothing")) +
                             line(assistant(Value::array({{{"type", "text"}, {"text", "third"}}}))) +
                             R"({"type" : "us\u0065r", "sessionId": "s-1", "message": {"content": "spelled out"}})"
                             "\n" +
                             line({{"type", "custom-title"}, {"customTitle", "Named by /rename"}});
    write(config / "projects/p/s.jsonl", text);
    const auto read = read_transcript(config / "projects/p/s.jsonl");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->id, "s-1");
    EXPECT_EQ(read->folder, "/work/a");
    EXPECT_EQ(read->created_at, 1767323045000);
    EXPECT_EQ(read->title, "Named by /rename");
    EXPECT_FALSE(read->subagent);
    EXPECT_FALSE(read->transcript_only);
    EXPECT_EQ(read->agent, types::AgentKind::Claude);
    using types::Role;
    EXPECT_EQ(texts(*read), (std::vector<std::pair<Role, std::string>>{
                                {Role::User, "<command-kept> typed"},
                                {Role::User, "one\ntwo"},
                                {Role::Assistant, "first\n\nsecond\n\nthird"},
                                {Role::User, "spelled out"},
                            }));
    EXPECT_EQ(read->messages[2].created_at, 1767323047000);
}

// Each line is taken as a parse of the whole line would take it: its own type, not one nested in
// it; a member named twice by its last value; white space anywhere; nothing from a line that is
// not one whole object.
TEST_F(ImportClaude, ALineIsReadAsItsParseReadsIt) {
    const std::string keys = R"("sessionId":"s-1","cwd":"/w",)";
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {R"({"type":"progress",)" + keys + R"("data":{"type":"user","message":{"content":"nested"}}})", {}},
        {R"({"type":"progress",)" + keys + R"("type":"user","message":{"content":"the last type"}})",
         {"the last type"}},
        {R"({"type":"user",)" + keys + R"("type":"progress","message":{"content":"replaced"}})", {}},
        {R"({ "type" : "user" , "sessionId" : "s-1" , "cwd" : "/w" , "message" : { "content" : "spaced" } } )",
         {"spaced"}},
        {R"({"type":"user",)" + keys + R"("message":{"content":"trailing"}} x)", {}},
        {R"({"type":"user",)" + keys + R"("message":{"content":"cut")", {}},
        {R"([{"type":"user",)" + keys + R"("message":{"content":"in a list"}}])", {}},
        {R"({"type":"user",)" + keys + R"("message":{"content":"first","content":"second"}})", {"second"}},
        {R"({"type":"user",)" + keys + R"("message":{"content":[{"type":"text","text":"a\"q\u00e9\\"}]}})",
         {"a\"q\xc3\xa9\\"}},
        {R"({"type":"user",)" + keys + R"("isMeta":"true","isSidechain":1,"message":{"content":"kept"}})", {"kept"}},
        {R"({"type":"user",)" + keys + R"("isMeta":true,"message":{"content":"meta"}})", {}},
        {R"({"type":"user",)" + keys + R"("message":"no object"})", {}},
        {R"({"type":"user",)" + keys + R"("message":{"content":[{"type":"text","text":"x"},3,"y",{"text":"z"}]}})",
         {"x"}},
    };
    int n = 0;
    for (const auto& [text, expected] : cases) {
        const fs::path path = config / ("l" + std::to_string(n++) + ".jsonl");
        write(path, text + "\n");
        const auto read = read_transcript(path);
        std::vector<std::string> got;
        if (read) {
            for (const auto& m : read->messages) got.push_back(m.text);
        }
        EXPECT_EQ(got, expected) << text;
    }
}

// The search that passes lines over must find the type wherever it stands, across its 16-byte
// blocks and in the short tail after them, and spelled with escapes.
TEST_F(ImportClaude, TheTypeIsFoundWhereverItStands) {
    const std::string spellings[] = {R"("type":"user")", R"("typ\u0065":"user")", R"("type":"\u0075ser")",
                                     R"("type" :	"user")"};
    int n = 0;
    for (const std::string& type : spellings) {
        for (std::size_t pad = 0; pad < 40; ++pad) {
            // The type last, so that it falls in the tail too when the padding is short.
            const std::string line = R"({"message":{"content":"hi"},"sessionId":"s","cwd":"/w","p":")" +
                                     std::string(pad, 'x') + R"(",)" + type + "}";
            const fs::path path = config / ("t" + std::to_string(n++) + ".jsonl");
            write(path, line + "\n");
            const auto read = read_transcript(path);
            ASSERT_TRUE(read) << line;
            ASSERT_EQ(read->messages.size(), 1u) << line;
        }
    }
}

TEST_F(ImportClaude, TitlesFollowTheLastTitleLines) {
    struct Case {
        std::vector<Value> lines;
        std::optional<std::string> title;
    };
    const Value ai = {{"type", "ai-title"}, {"aiTitle", "AI"}};
    const Value custom = {{"type", "custom-title"}, {"customTitle", "Custom"}};
    const Value broken = {{"type", "custom-title"}, {"customTitle", 3}};
    const std::vector<Case> cases = {
        {{ai}, "AI"},       {{ai, custom}, "Custom"}, {{custom, ai}, "Custom"}, {{ai, custom, broken}, "AI"},
        {{}, std::nullopt},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string text = line(user("hi"));
        for (const Value& v : c.lines) text += line(v);
        const fs::path path = config / ("t" + std::to_string(n++) + ".jsonl");
        write(path, text);
        const auto read = read_transcript(path);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->title, c.title) << text;
    }
}

TEST_F(ImportClaude, ASideChainLineCountsInASubagentTranscript) {
    Value side = user("sub work");
    side["isSidechain"] = true;
    write(config / "projects/p/s/subagents/agent-1.jsonl", line(side));
    const auto read = read_transcript(config / "projects/p/s/subagents/agent-1.jsonl");
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->subagent);
    ASSERT_EQ(read->messages.size(), 1U);
}

TEST_F(ImportClaude, ATranscriptWithoutSessionOrFolderIsSkipped) {
    Value no_cwd = user("hi");
    no_cwd.erase("cwd");
    Value no_session = user("hi");
    no_session["sessionId"] = 7;
    int n = 0;
    for (const Value& v : {no_cwd, no_session}) {
        const fs::path path = config / ("t" + std::to_string(n++) + ".jsonl");
        write(path, line(v));
        EXPECT_FALSE(read_transcript(path));
        EXPECT_THAT(imports_log(), HasSubstr("Claude: skipped " + path.string() + ": no session id or folder"));
    }
}

// One byte that is not UTF-8, even after the lines it would use, costs the whole file; a line past
// 64 MiB is only unparsable.
TEST_F(ImportClaude, ReadsLineByLineWithTheWholeFileRules) {
    const fs::path bad = config / "bad.jsonl";
    write(bad, line(user("fine")) + "{\"type\":\"progress\",\"data\":\"\xff\"}\n");
    EXPECT_FALSE(read_transcript(bad));
    EXPECT_THAT(imports_log(),
                HasSubstr("Claude: couldn't read " + bad.string() + ": stream did not contain valid UTF-8"));

    const fs::path cut = config / "cut.jsonl";
    write(cut, line(user("fine")) + "\xe2\x82");
    EXPECT_FALSE(read_transcript(cut));

    const fs::path big = config / "big.jsonl";
    {
        std::ofstream out(big, std::ios::binary);
        out << line(user("before"));
        out << line(user(std::string((std::size_t{64} << 20) + 10, 'x')));
        out << line(user("after"));
    }
    const auto read = read_transcript(big);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->messages.size(), 2U);
    EXPECT_EQ(read->messages[0].text, "before");
    EXPECT_EQ(read->messages[1].text, "after");
}

// A 300 MB transcript, mostly lines of other types, read in a child so that its peak size is its own.
TEST_F(ImportClaude, AHugeTranscriptIsNeverHeldWhole) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's quarantine keeps freed blocks";
#endif
    const fs::path path = config / "huge.jsonl";
    fs::create_directories(config);
    {
        std::ofstream out(path, std::ios::binary);
        out << line(user("start"));
        const std::string other = line({{"type", "progress"}, {"data", std::string(4000, 'p')}});
        const std::string reply = line(assistant(Value::array({{{"type", "text"}, {"text", "ok"}}})));
        for (std::size_t written = 0; written < std::size_t{300} << 20; written += other.size() + reply.size()) {
            out << other << reply;
        }
    }
    const std::string report = morvellan_test::report_from_child([&] {
        const std::size_t before = morvellan_test::peak_memory();
        const auto read = read_transcript(path);
        const std::size_t grown = morvellan_test::peak_memory() - before;
        return (read ? std::to_string(read->messages.size()) : "none") + " " + std::to_string(grown);
    });
    fs::remove(path);
    ASSERT_EQ(report.substr(0, 2), "2 ") << report;
    EXPECT_LT(std::stoull(report.substr(2)), std::size_t{64} << 20) << report;
}

// The pinned Claude Code against the model stand-in: a text turn, a Bash turn, a subagent run in
// the background and /rename, each a print-mode run resuming the first one's session.
TEST_F(ImportClaude, ReadsTheTranscriptsThePinnedCliWrites) {
    MV_REQUIRE_PEER(cli, "claude");
    const fs::path project = morvellan_test::test_dir() / "project";
    fs::create_directories(project);
    morvellan_test::RealClaude claude(cli, project);
    ASSERT_NO_FATAL_FAILURE(claude.run("hello there"));
    ASSERT_NO_FATAL_FAILURE(claude.run("BASH: echo marker-from-bash"));
    ASSERT_NO_FATAL_FAILURE(claude.run(
        R"(TOOL: Task {"description":"Look around","prompt":"Say hi","subagent_type":"general-purpose","run_in_background":true})"));
    ASSERT_NO_FATAL_FAILURE(claude.run("/rename Imported from the CLI"));

    const auto sessions = read_sessions();
    const ImportedConversation* main = nullptr;
    std::vector<const ImportedConversation*> subagents;
    for (const auto& s : sessions) {
        if (s.subagent) {
            subagents.push_back(&s);
        } else if (s.id == claude.session) {
            main = &s;
        }
    }
    ASSERT_NE(main, nullptr) << imports_log();
    EXPECT_EQ(main->folder, fs::canonical(project).string());
    EXPECT_EQ(main->title, "Imported from the CLI");
    EXPECT_GT(main->created_at, 0);
    std::vector<std::string> users;
    std::string answers;
    for (const auto& m : main->messages) {
        if (m.role == types::Role::User) {
            users.push_back(m.text);
        } else {
            answers += m.text + "\n";
        }
    }
    // Neither the finished agent's notice nor the command's text is taken for the person's words.
    EXPECT_THAT(users, ::testing::ElementsAre("hello there", "BASH: echo marker-from-bash",
                                              ::testing::StartsWith("TOOL: Task")));
    EXPECT_THAT(answers, HasSubstr("Hello from the stand-in."));
    EXPECT_THAT(answers, HasSubstr("Result: marker-from-bash"));
    // The subagent's run carries the parent's session and is found only under subagents.
    ASSERT_EQ(subagents.size(), 1U) << imports_log();
    EXPECT_EQ(subagents[0]->id, claude.session);
    ASSERT_FALSE(subagents[0]->messages.empty());
    EXPECT_EQ(subagents[0]->messages[0].text, "Say hi");
}

}  // namespace
}  // namespace morvellan_server::import::claude
