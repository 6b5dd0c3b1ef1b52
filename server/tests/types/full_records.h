// A message and a chat with every member set, for golden texts and copies.
#pragma once

#include "types/thread.h"

namespace morvellan_test {

inline morvellan_server::types::Message full_message() {
    using namespace morvellan_server::types;
    Message m;
    m.id = "m1";
    m.role = Role::Assistant;
    m.text = "Done.\n\"ok\"";
    m.createdAt = 1700000000000;
    m.status = MessageStatus::Complete;
    ToolCall t;
    t.id = "t1";
    t.name = "Bash";
    t.summary = "ls";
    t.status = ToolStatus::Done;
    t.subagent = SubAgent{"explore", "look", std::string("m"), std::nullopt};
    t.parent = "t0";
    t.startedAt = 1;
    t.endedAt = 2;
    t.output = "a";
    t.childThreadId = "c1";
    t.lines = EditLines{3, 1};
    m.tools = {t};
    m.plan = {PlanStep{"step", ToolStatus::Running}};
    m.files = {"b.rs", "a.rs"};
    m.error = "boom";
    Approval a;
    a.id = "a1";
    a.title = "Run command";
    a.detail = "rm -rf x";
    a.status = ApprovalStatus::Allowed;
    a.questions = {Question{"q1", "H", "Which?", {QuestionOption{"A", "first"}}, true}};
    a.answers = {{"q1", {"A"}}};
    a.kind = PermissionKind::Command;
    a.suggestions = {"rm *"};
    a.rule = RuleRef{ProjectScope{"p1"}, std::string("r1")};
    a.auto_ = true;
    a.secret = Secret{std::string("TOKEN"), SecretStatus::Saved};
    m.approvals = {a};
    m.attachments = {Attachment{AttachmentKind::Image, "/tmp/x.png", "x.png"}};
    m.steer = true;
    BackgroundTask b;
    b.toolId = "t1";
    b.taskId = "k";
    b.runId = "r";
    b.kind = "shell";
    b.description = "d";
    b.status = BackgroundTaskStatus::Running;
    b.startedAt = 5;
    b.summary = "s";
    b.output = "/o";
    m.background = {b};
    m.cutOff = true;
    m.refusal = Refusal{std::string("cyber"), "no"};
    m.parts = {TextPart{"hi"}, ThinkingPart{"hm", 1, 2}, ToolPart{"t1"},
               PlanPart{"p"},  ApprovalPart{"a1"},       CompactionPart{std::string("sum")}};
    m.finishedAt = 1700000000999;
    m.usage = TokenUsage{1, 2, 3, 4, 5};
    m.turn = TurnTrees{"aaa", "bbb"};
    TurnChecks c;
    c.status = CheckStatus::Failed;
    c.command = "npm test";
    c.durationMs = 10;
    c.tests = 3;
    c.failures = {CheckFailure{"f", "d"}};
    c.output = "o";
    c.note = "n";
    c.enabled = true;
    c.at = 7;
    m.checks = c;
    return m;
}

inline morvellan_server::types::Message user_message() {
    using namespace morvellan_server::types;
    Message u;
    u.id = "m0";
    u.text = "hi";
    u.createdAt = 1;
    u.status = MessageStatus::Complete;
    return u;
}

inline const char* const kFullMessage =
    R"({"id":"m1","role":"assistant","text":"Done.\n\"ok\"","createdAt":1700000000000,"status":"complete",)"
    R"("tools":[{"id":"t1","name":"Bash","summary":"ls","status":"done","subagent":{"kind":"explore","description":"look",)"
    R"("model":"m","prompt":null},"parent":"t0","startedAt":1,"endedAt":2,"output":"a","childThreadId":"c1",)"
    R"("lines":{"added":3,"removed":1}}],"plan":[{"text":"step","status":"running"}],"files":["b.rs","a.rs"],)"
    R"("error":"boom","approvals":[{"id":"a1","title":"Run command","detail":"rm -rf x","status":"allowed",)"
    R"("questions":[{"id":"q1","header":"H","question":"Which?","options":[{"label":"A","description":"first"}],)"
    R"("multiSelect":true}],"answers":{"q1":["A"]},"kind":"command","suggestions":["rm *"],)"
    R"("rule":{"scope":{"type":"project","projectId":"p1"},"ruleId":"r1"},"auto":true,)"
    R"("secret":{"placeholder":"TOKEN","status":"saved"}}],"attachments":[{"kind":"image","path":"/tmp/x.png",)"
    R"("name":"x.png"}],"steer":true,"queued":false,"background":[{"toolId":"t1","taskId":"k","runId":"r",)"
    R"("kind":"shell","description":"d","status":"running","startedAt":5,"summary":"s","output":"/o"}],)"
    R"("cutOff":true,"refusal":{"category":"cyber","explanation":"no"},"parts":[{"type":"text","text":"hi"},)"
    R"({"type":"thinking","text":"hm","startedAt":1,"endedAt":2},{"type":"tool","id":"t1"},{"type":"plan","text":"p"},)"
    R"({"type":"approval","id":"a1"},{"type":"compaction","summary":"sum"}],"finishedAt":1700000000999,)"
    R"("usage":{"input":1,"cacheRead":2,"cacheWrite":3,"output":4,"context":5},"turn":{"before":"aaa","after":"bbb"},)"
    R"("checks":{"status":"failed","command":"npm test","durationMs":10,"tests":3,"failures":[{"name":"f",)"
    R"("detail":"d"}],"output":"o","note":"n","enabled":true,"at":7}})";

inline const char* const kUserMessage =
    R"({"id":"m0","role":"user","text":"hi","createdAt":1,"status":"complete","tools":[],"plan":[],"files":[],)"
    R"("error":null,"approvals":[],"attachments":[],"steer":false,"queued":false,"background":[],"cutOff":false,)"
    R"("refusal":null,"parts":[],"finishedAt":null,"usage":null,"turn":null})";

}  // namespace morvellan_test
