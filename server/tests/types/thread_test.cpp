#include "types/thread.h"

#include <gtest/gtest.h>

#include "full_records.h"
#include "support/record_cases.h"
#include "support/result_assert.h"

namespace json = morvellan_server::json;
using namespace morvellan_server::types;
using morvellan_test::Case;
using morvellan_test::from_text;

namespace {

Thread full_thread() {
    Thread t;
    t.id = "th1";
    t.projectId = "p1";
    t.title = "T";
    t.agent = AgentKind::Codex;
    t.model = "gpt";
    t.accessMode = AccessMode::AutoAcceptEdits;
    t.effort = "high";
    t.compactWindow = 100000;
    t.background = ChatBackground{PresetBackground{"dunes"}};
    t.sessionId = "s1";
    t.createdAt = 1700000000000;
    t.messages = {morvellan_test::user_message(), morvellan_test::full_message()};
    t.goal = Goal{"ship", GoalStatus::Active, 3, 1, 2, 3, 4};
    t.folderId = "f1";
    t.archivedAt = 9;
    t.parent = ThreadParent{"th0", "t9"};
    t.planMode = true;
    t.slashCommands = {ProviderSlashCommand{"review", std::string("Review")},
                       ProviderSlashCommand{"init", std::nullopt}};
    t.importedFrom = "codex:abc";
    t.contextPending = true;
    t.role = "reviewer";
    t.favorite = true;
    t.pinned = true;
    return t;
}

const char* const kBare =
    R"(ok {"id":"e","projectId":null,"title":"E","agent":"claude","model":null,"accessMode":"full-access",)"
    R"("effort":null,"compactWindow":null,"background":null,"sessionId":null,"createdAt":2,"messages":[],)"
    R"("goal":null,"folderId":null,"archivedAt":null,"parent":null,"planMode":false,"slashCommands":[],)"
    R"("importedFrom":null,"contextPending":false,"role":null,"favorite":false,"pinned":false})";

TEST(Threads, GoldenText) {
    const std::string expected =
        std::string(R"({"id":"th1","projectId":"p1","title":"T","agent":"codex","model":"gpt",)") +
        R"("accessMode":"auto-accept-edits","effort":"high","compactWindow":100000,)" +
        R"("background":{"kind":"preset","id":"dunes"},"sessionId":"s1","createdAt":1700000000000,"messages":[)" +
        morvellan_test::kUserMessage + "," + morvellan_test::kFullMessage + "]," +
        R"("goal":{"objective":"ship","status":"active","startedAt":3,"checks":1,"tokensUsed":2,"tokenBudget":3,)" +
        R"("timeUsedSeconds":4},"folderId":"f1","archivedAt":9,"parent":{"threadId":"th0","toolId":"t9"},)" +
        R"("planMode":true,"slashCommands":[{"name":"review","description":"Review"},{"name":"init","description":null}],)" +
        R"("importedFrom":"codex:abc","contextPending":true,"role":"reviewer","favorite":true,"pinned":true})";
    EXPECT_TRUE(morvellan_test::golden(full_thread(), expected));

    // The store's own members never travel: read back, they are 0 and false.
    Thread t = full_thread();
    t.position = -1700000000000;
    t.role_pending = true;
    const auto back = json::from_text<Thread>(json::to_text(t));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->position, 0);
    EXPECT_FALSE(back->role_pending);
    EXPECT_EQ(*back, full_thread());
}

TEST(Threads, Reader) {
    const Case cases[] = {
        {R"({"id":"e","title":"E","agent":"claude","createdAt":2,"messages":[]})", kBare},
        {R"({"id":"e","title":"E","agent":"claude","createdAt":2,"messages":[],"projectId":null,"goal":null,"parent":null,"archivedAt":null,"x":[{}]})",
         kBare},
        {R"(["e",null,"E","claude",null,"full-access",null,null,null,null,2,[]])", kBare},
        {R"(["e",null,"E","claude",null,"full-access",null,null,null,null,2])",
         "err invalid length 11, expected struct Thread with 23 elements at line 1 column 64"},
        {R"({"id":"e","title":"E","agent":"claude","createdAt":2})",
         "err missing field `messages` at line 1 column 53"},
        {R"({"id":"e","agent":"claude","createdAt":2,"messages":[]})", "err missing field `title` at line 1 column 55"},
        {R"({"id":"e","title":"E","agent":"claude","createdAt":2,"messages":[],"planMode":null})",
         "err invalid type: null, expected a boolean at line 1 column 82"},
        {R"({"id":"e","title":"E","agent":"claude","createdAt":2,"messages":[],"accessMode":null})",
         "err expected value at line 1 column 81"},
        {R"({"id":"e","title":"E","agent":"claude","createdAt":-2,"messages":[]})",
         "err invalid value: integer `-2`, expected u64 at line 1 column 53"},
        {R"({"id":"e","title":"E","agent":"claude","createdAt":2.5,"messages":[]})",
         "err invalid type: floating point `2.5`, expected u64 at line 1 column 54"},
        {R"({"id":"e","title":"E","agent":"claude","createdAt":2,"messages":[{"id":"m"}]})",
         "err missing field `role` at line 1 column 75"},
        {R"({"id":"e","title":"E","agent":"claude","createdAt":2,"messages":[],"slashCommands":[{"description":"d"}]})",
         "err missing field `name` at line 1 column 103"},
    };
    for (const auto& c : cases) EXPECT_EQ(from_text<Thread>(c.input), c.outcome) << c.input;

    const Case parents[] = {
        {R"({"threadId":"a","toolId":"b"})", R"(ok {"threadId":"a","toolId":"b"})"},
        {R"(["a","b"])", R"(ok {"threadId":"a","toolId":"b"})"},
        {R"({"threadId":"a"})", "err missing field `toolId` at line 1 column 16"},
        {R"(["a"])", "err invalid length 1, expected struct ThreadParent with 2 elements at line 1 column 5"},
    };
    for (const auto& c : parents) EXPECT_EQ(from_text<ThreadParent>(c.input), c.outcome) << c.input;
    EXPECT_EQ(json::write_text(json::to_value(std::optional<ThreadParent>())), "null");
    EXPECT_EQ(json::write_text(json::to_value(std::optional<ThreadParent>(ThreadParent{"a", "b"}))),
              R"({"threadId":"a","toolId":"b"})");

    using Commands = std::vector<ProviderSlashCommand>;
    EXPECT_EQ(from_text<Commands>(R"([{"name":"a"},["b"],["c","d"]])"),
              R"(ok [{"name":"a","description":null},{"name":"b","description":null},{"name":"c","description":"d"}])");
    EXPECT_EQ(json::to_text(Commands{}), "[]");
}

// The chat list of an older version: pretty-printed, members that have since gone, members that
// did not exist yet, and the old name of the Antigravity agent.
const char* const kOldThreadsJson = R"([
  {
    "id": "c1",
    "projectId": "p1",
    "title": "Fix the build",
    "agent": "gemini",
    "model": null,
    "effort": null,
    "compactWindow": null,
    "background": null,
    "sessionId": "sess-1",
    "createdAt": 1690000000000,
    "unread": true,
    "messages": [
      {
        "id": "u1",
        "role": "user",
        "text": "make it build",
        "createdAt": 1690000000001,
        "status": "complete",
        "attachments": [{"kind": "file", "path": "/p1/Makefile", "name": "Makefile"}]
      },
      {
        "id": "r1",
        "role": "assistant",
        "text": "Fixed.",
        "createdAt": 1690000000002,
        "status": "complete",
        "tools": [{"id": "t1", "name": "Edit", "summary": "Makefile", "status": "done"}],
        "files": ["Makefile"],
        "error": null,
        "approvals": [{"id": "a1", "title": "Edit files", "detail": "Makefile", "status": "allowed"}],
        "thinking": "old reasoning member",
        "finishedAt": 1690000000009,
        "usage": {"input": 10, "cacheRead": 0, "cacheWrite": 0, "output": 20, "context": 30}
      }
    ]
  },
  {
    "id": "c2",
    "title": "Scratch",
    "agent": "claude",
    "createdAt": 1690000001000,
    "messages": [],
    "archivedAt": 1690000002000
  }
]
)";

TEST(Threads, OlderChatListFile) {
    const auto chats = threads_from_json(kOldThreadsJson);
    MV_ASSERT_OK(chats);
    ASSERT_EQ(chats->size(), 2u);
    const Thread& c1 = (*chats)[0];
    EXPECT_EQ(c1.agent, AgentKind::Antigravity);
    EXPECT_EQ(c1.accessMode, AccessMode::FullAccess);
    EXPECT_EQ(c1.projectId, "p1");
    EXPECT_EQ(c1.sessionId, "sess-1");
    ASSERT_EQ(c1.messages.size(), 2u);
    EXPECT_EQ(c1.messages[0].attachments.at(0).name, "Makefile");
    const Message& reply = c1.messages[1];
    EXPECT_EQ(reply.tools.at(0).status, ToolStatus::Done);
    EXPECT_EQ(reply.approvals.at(0).status, ApprovalStatus::Allowed);
    EXPECT_EQ(reply.usage->output, 20u);
    EXPECT_EQ(reply.finishedAt, 1690000000009u);
    EXPECT_TRUE(reply.parts.empty());
    EXPECT_FALSE(reply.checks);
    EXPECT_TRUE(c1.slashCommands.empty());
    EXPECT_FALSE(c1.favorite || c1.pinned || c1.contextPending || c1.planMode);
    EXPECT_EQ((*chats)[1].archivedAt, 1690000002000u);
    EXPECT_FALSE((*chats)[1].projectId);
    // Written back, the old alias is gone.
    EXPECT_NE(json::to_text(c1).find(R"("agent":"antigravity")"), std::string::npos);

    // One chat that does not read fails the whole file.
    std::string broken = kOldThreadsJson;
    broken.replace(broken.find("\"status\": \"allowed\""), 19, "\"status\": \"granted\"");
    EXPECT_EQ(threads_from_json(broken).error(),
              "unknown variant `granted`, expected one of `pending`, `allowed`, `denied` at line 32 column 99");
    EXPECT_FALSE(threads_from_json(std::string(kOldThreadsJson) + "]"));
}

TEST(Threads, CopiesAreDeep) {
    const Thread stored = full_thread();
    Thread copy = stored;
    copy.title = "changed";
    copy.messages.edit(1).text = "changed";
    copy.messages.edit(1).approvals[0].answers["q1"].push_back("B");
    copy.goal->objective = "changed";
    copy.slashCommands[0].name = "changed";
    const Thread other = stored;
    EXPECT_EQ(stored, full_thread());
    EXPECT_EQ(other, full_thread());
    EXPECT_NE(copy, stored);
}

}  // namespace
