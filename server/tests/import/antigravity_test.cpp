#include "import/antigravity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "import/import_fixture.h"
#include "json/value.h"

namespace morvellan_server::import::antigravity {
namespace {

namespace fs = std::filesystem;
using json::Value;
using ::testing::HasSubstr;

class ImportAntigravity : public morvellan_test::ImportTest {
protected:
    fs::path gemini = home() / ".gemini";

    std::map<std::string, ImportedConversation> by_id() {
        std::map<std::string, ImportedConversation> out;
        for (auto& c : read_sessions()) out.emplace(c.id, std::move(c));
        return out;
    }
};

constexpr const char* kStart = "2026-03-01T10:00:00Z";
constexpr std::int64_t kStartMs = 1772359200000;

TEST_F(ImportAntigravity, FindsEachProjectFolderAndReadsBothChatShapes) {
    write(gemini / "projects.json",
          Value{{"projects", {{"/a/first", "shared"}, {"/a/second", "shared"}, {"/b", "named"}, {"/c", 3}}}}.dump());
    const Value one = {{"sessionId", "json-chat"},
                       {"startTime", kStart},
                       {"messages",
                        {{{"type", "user"}, {"content", "hello"}},
                         {{"type", "info"}, {"content", "not a message"}},
                         {{"type", "gemini"},
                          {"timestamp", "2026-03-01T10:00:05Z"},
                          {"content", {{{"text", "run "}}, {{"kind", "no text"}}, {{"text", "together"}}}}}}}};
    write(gemini / "tmp/shared/chats/one.json", one.dump());
    write(gemini / "tmp/shared/.project_root", "/ignored/for/a/known/name");
    write(gemini / "tmp/shared/chats/two.json", R"({"sessionId":"a"} {"sessionId":"b"})");
    write(gemini / "tmp/rooted/.project_root", "  /from/root\n");
    write(gemini / "tmp/rooted/chats/lines.jsonl",
          "garbage first\n" + Value{{"sessionId", "lines-chat"}, {"startTime", kStart}}.dump() + "\r\nnot json\n" +
              Value{{"type", "user"}, {"content", "typed"}, {"timestamp", "2026-03-01T10:01:00Z"}}.dump() + "\n");
    write(gemini / "tmp/rooted/chats/headless.jsonl", Value{{"type", "user"}, {"content", "x"}}.dump() + "\n");
    ASSERT_EQ(::mkfifo((gemini / "tmp/rooted/chats/waits.json").c_str(), 0600), 0);
    write(gemini / "tmp/blank/.project_root", " \n\t");
    write(gemini / "tmp/blank/chats/c.json", one.dump());
    fs::create_directories(gemini / "tmp/device");
    fs::create_symlink("/dev/zero", gemini / "tmp/device/.project_root");
    fs::create_directories(gemini / "tmp/unknown/chats");

    auto read = by_id();
    ASSERT_EQ(read.size(), 2U);
    const ImportedConversation& json_chat = read.at("json-chat");
    EXPECT_EQ(json_chat.folder, "/a/second");
    EXPECT_EQ(json_chat.created_at, kStartMs);
    EXPECT_EQ(json_chat.agent, types::AgentKind::Antigravity);
    EXPECT_FALSE(json_chat.transcript_only || json_chat.subagent || json_chat.title || json_chat.model);
    ASSERT_EQ(json_chat.messages.size(), 2U);
    EXPECT_EQ(json_chat.messages[0].text, "hello");
    EXPECT_EQ(json_chat.messages[0].created_at, kStartMs);
    EXPECT_EQ(json_chat.messages[1].text, "run together");
    EXPECT_EQ(json_chat.messages[1].role, types::Role::Assistant);
    EXPECT_EQ(json_chat.messages[1].created_at, kStartMs + 5000);
    const ImportedConversation& lines = read.at("lines-chat");
    EXPECT_EQ(lines.folder, "/from/root");
    ASSERT_EQ(lines.messages.size(), 1U);
    EXPECT_EQ(lines.messages[0].created_at, kStartMs + 60000);

    const std::string log = imports_log();
    EXPECT_THAT(log, HasSubstr("Antigravity: reading " + (gemini / "tmp").string() +
                               " (exists: true), 2 projects in projects.json"));
    EXPECT_THAT(log, HasSubstr("Antigravity: skipped " + (gemini / "tmp/shared/chats/two.json").string() +
                               ": unrecognized chat file"));
    EXPECT_THAT(log, HasSubstr("Antigravity: skipped " + (gemini / "tmp/rooted/chats/headless.jsonl").string() +
                               ": unrecognized chat file"));
    for (const char* name : {"blank", "device", "unknown"}) {
        EXPECT_THAT(
            log, HasSubstr(std::string("Antigravity: skipped folder ") + name + ": no project folder recorded for it"));
    }
}

TEST_F(ImportAntigravity, WithoutItsFolderNothingIsRead) {
    EXPECT_TRUE(read_sessions().empty());
    EXPECT_THAT(imports_log(), HasSubstr("(exists: false), 0 projects in projects.json"));
}

TEST_F(ImportAntigravity, AChatFileThatIsNotTextIsNotRead) {
    write(gemini / "tmp/p/.project_root", "/p");
    write(gemini / "tmp/p/chats/c.json", "{\"sessionId\":\"\xff\"}");
    EXPECT_TRUE(read_sessions().empty());
    EXPECT_THAT(imports_log(), HasSubstr("Antigravity: couldn't read " + (gemini / "tmp/p/chats/c.json").string() +
                                         ": stream did not contain valid UTF-8"));
}

}  // namespace
}  // namespace morvellan_server::import::antigravity
