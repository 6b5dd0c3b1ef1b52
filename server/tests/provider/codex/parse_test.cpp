#include "provider/codex/parse.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "json/value.h"
#include "provider/turn/launch_input.h"

namespace morvellan_server::provider::codex::parse {
namespace {

namespace out = events;
using parsed::ParsedEvent;

std::string status_text(types::ToolStatus status) {
    switch (status) {
        case types::ToolStatus::Pending: return "pending";
        case types::ToolStatus::Running: return "running";
        case types::ToolStatus::Done: return "done";
        case types::ToolStatus::Error: return "error";
    }
    return "?";
}

// One line per event, with what the parser put into it; the reply id only where it is not "r".
std::string describe(const ParsedEvent& event) {
    if (const auto* e = std::get_if<parsed::ServerEvent>(&event)) {
        if (const auto* t = std::get_if<out::TextDelta>(e)) return "text " + t->text;
        if (const auto* t = std::get_if<out::Thinking>(e)) return "thinking " + t->text;
        if (const auto* t = std::get_if<out::ToolStarted>(e)) {
            std::string text = "started " + t->tool.id + " " + t->tool.name + " [" + t->tool.summary + "]";
            if (t->tool.subagent)
                text += " agent " + t->tool.subagent->kind + "/" + t->tool.subagent->description + "/" +
                        t->tool.subagent->model.value_or("-");
            return text;
        }
        if (const auto* t = std::get_if<out::ToolFinished>(e))
            return "finished " + t->toolId + (t->isError ? " error" : " ok") + (t->output ? " " + *t->output : "");
        if (const auto* t = std::get_if<out::PlanUpdated>(e)) {
            std::string text = "plan";
            for (const auto& step : t->steps) text += " [" + step.text + ":" + status_text(step.status) + "]";
            return text;
        }
        if (const auto* t = std::get_if<out::FileTouched>(e)) return "touched " + t->path;
        if (const auto* t = std::get_if<out::PlanProposed>(e)) return "proposed [" + t->text + "]";
        if (const auto* t = std::get_if<out::Refused>(e))
            return "refused " + t->refusal.category.value_or("-") + " [" + t->refusal.explanation + "]";
        return "event " + std::string(out::type_of(*e));
    }
    if (const auto* e = std::get_if<parsed::SessionId>(&event)) return "session " + e->id;
    if (const auto* e = std::get_if<parsed::Usage>(&event))
        return "usage " + e->key + " " + std::to_string(e->input) + " " + std::to_string(e->cacheRead) + " " +
               std::to_string(e->cacheWrite) + " " + std::to_string(e->output) + " " + std::to_string(e->context) +
               (e->main ? " main" : "");
    if (const auto* e = std::get_if<parsed::AgentTurnId>(&event)) return "turn " + e->id;
    if (std::holds_alternative<parsed::Compacting>(event)) return "compacting";
    if (const auto* e = std::get_if<parsed::Error>(&event)) return "error " + e->text;
    if (const auto* e = std::get_if<parsed::StdinReply>(&event)) return "line " + e->line;
    if (const auto* e = std::get_if<parsed::ApprovalRequest>(&event)) {
        std::string text = "ask " + e->title + " [" + e->detail + "]";
        for (const auto& q : e->questions) {
            text += " q:" + q.id + "/" + q.header + "/" + q.question;
            for (const auto& o : q.options) text += "/" + o.label + "=" + o.description;
        }
        if (e->target) {
            text += e->target->kind == types::PermissionKind::Edit ? " edit" : " command";
            for (const auto& item : e->target->items) text += " <" + item + ">";
        }
        return text + " " + json::write_text(e->replyKey);
    }
    if (std::holds_alternative<parsed::SteerAccepted>(event)) return "steer taken";
    if (const auto* e = std::get_if<parsed::SteerRefused>(&event)) return "steer refused " + e->reason;
    if (const auto* e = std::get_if<parsed::GoalEvent>(&event))
        return std::holds_alternative<parsed::GoalCleared>(e->change) ? "goal cleared" : "goal";
    if (std::holds_alternative<parsed::TurnFinished>(event)) return "end";
    return "other";
}

std::vector<std::string> describe_all(const std::vector<ParsedEvent>& events) {
    std::vector<std::string> texts;
    for (const auto& event : events) texts.push_back(describe(event));
    return texts;
}

using Lines = std::vector<std::string>;

turn::LaunchInput fresh_launch() {
    turn::LaunchInput launch;
    launch.cwd = "/p";
    launch.text = "hello";
    return launch;
}

turn::LaunchInput stored_launch() {
    turn::LaunchInput launch = fresh_launch();
    launch.session_id = "t-old";
    return launch;
}

Lines parse(const std::string& text, const turn::LaunchInput& launch = fresh_launch(),
            std::string_view message = "hello") {
    auto value = json::parse(text);
    if (!value) return {"unparsed " + value.error()};
    turn::ParseContext context{.project_folder = "/p", .message_text = message, .launch = &launch};
    return describe_all(parse_line(*value, context, "r"));
}

struct Case {
    const char* name;
    std::string line;
    Lines shows;
};

void check(const std::vector<Case>& cases, const turn::LaunchInput& launch = fresh_launch()) {
    for (const auto& c : cases) EXPECT_EQ(parse(c.line, launch), c.shows) << c.name << ": " << c.line;
}

TEST(CodexParseLine, BadLinesYieldNothing) {
    check({
        {"an array", R"([1,2])", {}},
        {"a text", R"("turn/completed")", {}},
        {"a number", R"(3)", {}},
        {"null", R"(null)", {}},
        {"no method and no id", R"({"params":{}})", {}},
        {"a method of another type", R"({"method":7,"params":{}})", {}},
        {"an unknown notification", R"({"method":"thread/started","params":{"thread":{"id":"t"}}})", {}},
        {"params of another type", R"({"method":"turn/started","params":[1]})", {}},
        {"a turn id of another type", R"({"method":"turn/started","params":{"turn":{"id":5}}})", {}},
        {"an item that is no object", R"({"method":"item/completed","params":{"item":"x"}})", {}},
        {"an item without type", R"({"method":"item/completed","params":{"item":{"id":"i"}}})", {}},
        {"a user message", R"({"method":"item/completed","params":{"item":{"type":"userMessage","id":"u"}}})", {}},
        {"a delta", R"({"method":"item/agentMessage/delta","params":{"delta":"Hi"},"emittedAtMs":1})", {}},
        {"an empty reasoning delta", R"({"method":"item/reasoning/summaryTextDelta","params":{"delta":""}})", {}},
        {"a reasoning delta of another type",
         R"({"method":"item/reasoning/summaryTextDelta","params":{"delta":1}})",
         {}},
        {"a response without error", R"({"id":1,"result":{}})", {}},
        {"a thread answer without a text id", R"({"id":2,"result":{"thread":{"id":7}}})", {}},
        {"a goal update that cannot be read", R"({"method":"thread/goal/updated","params":{"goal":"x"}})", {}},
    });
}

TEST(CodexParseLine, Notifications) {
    check({
        {"error that will be retried",
         R"({"method":"error","params":{"error":{"message":"Reconnecting... 1/1"},"willRetry":true}})",
         {}},
        {"error not retried",
         R"({"method":"error","params":{"error":{"message":"Boom"},"willRetry":false}})",
         {"error Boom"}},
        {"error without willRetry", R"({"method":"error","params":{"error":{"message":"Boom"}}})", {"error Boom"}},
        {"error without message", R"({"method":"error","params":{"error":{}}})", {"error Codex reported an error"}},
        {"error that is a refusal",
         R"({"method":"error","params":{"error":{"codexErrorInfo":"cyberPolicy","message":"No."}}})",
         {"refused cyber [No.]"}},
        {"turn started", R"({"method":"turn/started","params":{"turn":{"id":"tu1"}}})", {"turn tu1"}},
        {"turn completed",
         R"({"method":"turn/completed","params":{"turn":{"id":"tu1","status":"completed"}}})",
         {"end"}},
        {"turn interrupted",
         R"({"method":"turn/completed","params":{"turn":{"status":"interrupted","error":{"message":"x"}}}})",
         {"end"}},
        {"turn completed without params", R"({"method":"turn/completed"})", {"end"}},
        {"turn failed",
         R"({"method":"turn/completed","params":{"turn":{"status":"failed","error":{"message":"Bad"}}}})",
         {"error Bad", "end"}},
        {"turn failed without message",
         R"({"method":"turn/completed","params":{"turn":{"status":"failed"}}})",
         {"error Turn failed", "end"}},
        {"cyber refusal with an empty message",
         R"({"method":"turn/completed","params":{"turn":{"status":"failed","error":{"codexErrorInfo":"cyberPolicy","message":""}}}})",
         {"refused cyber []", "end"}},
        {"misalignment without message",
         R"({"method":"turn/completed","params":{"turn":{"status":"failed","error":{"codexErrorInfo":"misalignmentPolicyViolation"}}}})",
         {"refused misalignment [Codex blocked this request under its usage policy.]", "end"}},
        {"compaction started",
         R"({"method":"item/started","params":{"item":{"type":"contextCompaction","id":"c"}}})",
         {"compacting"}},
        {"compaction completed",
         R"({"method":"item/completed","params":{"item":{"type":"contextCompaction","id":"c"}}})",
         {}},
        {"plan",
         R"({"method":"turn/plan/updated","params":{"plan":[{"step":"a","status":"completed"},{"step":"b","status":"inProgress"},{"status":"Completed"},{"step":"d","status":1}]}})",
         {"plan [a:done] [b:running] [:pending] [d:pending]"}},
        {"plan that is no array", R"({"method":"turn/plan/updated","params":{"plan":{}}})", {"plan"}},
        {"goal cleared", R"({"method":"thread/goal/cleared","params":{}})", {"goal cleared"}},
        {"reasoning",
         R"({"method":"item/reasoning/summaryTextDelta","params":{"delta":"Weighing"}})",
         {"thinking Weighing"}},
        {"usage",
         R"({"method":"thread/tokenUsage/updated","params":{"turnId":"tu1","tokenUsage":{"last":{"inputTokens":100,"cachedInputTokens":30,"outputTokens":7,"totalTokens":107},"total":{"totalTokens":214}}}})",
         {"usage tu1:214 70 30 0 7 107 main"}},
        {"usage with more cached than input",
         R"({"method":"thread/tokenUsage/updated","params":{"turnId":"tu1","tokenUsage":{"last":{"inputTokens":10,"cachedInputTokens":30}}}})",
         {"usage tu1:0 0 30 0 0 0 main"}},
        {"usage without anything",
         R"({"method":"thread/tokenUsage/updated","params":{}})",
         {"usage :0 0 0 0 0 0 main"}},
        {"usage with counts of other types",
         R"({"method":"thread/tokenUsage/updated","params":{"turnId":3,"tokenUsage":{"last":{"inputTokens":-5,"outputTokens":"7"},"total":{"totalTokens":1.5}}}})",
         {"usage :0 0 0 0 0 0 main"}},
    });
}

TEST(CodexParseLine, ServerRequests) {
    check({
        {"command",
         R"({"method":"item/commandExecution/requestApproval","id":0,"params":{"command":"/bin/bash -lc 'ls'","reason":null}})",
         {R"(ask Run command [ls] command </bin/bash -lc 'ls'> {"id":0})"}},
        {"command with an empty reason",
         R"({"method":"item/commandExecution/requestApproval","id":4,"params":{"command":"rm -rf build\n\t&&  make","reason":""}})",
         {"ask Run command [rm -rf build && make] command <rm -rf build\n\t&&  make> {\"id\":4}"}},
        {"command not wrapped in a shell and without a reason",
         R"({"method":"item/commandExecution/requestApproval","id":5,"params":{"command":"/bin/zsh -lc 'a' extra"}})",
         {R"(ask Run command [/bin/zsh -lc 'a' extra] command </bin/zsh -lc 'a' extra> {"id":5})"}},
        {"no command and no reason",
         R"({"method":"item/commandExecution/requestApproval","id":6,"params":{"reason":null}})",
         {R"(ask Run command [] command {"id":6})"}},
        {"command with a reason",
         R"({"method":"item/commandExecution/requestApproval","id":"a","params":{"command":"  ","reason":"  needs\n the  net "}})",
         {R"(ask Run command [needs the net] command {"id":"a"})"}},
        {"edit without reason or root",
         R"({"method":"item/fileChange/requestApproval","id":1,"params":{"reason":null,"grantRoot":null}})",
         {R"(ask Edit files [Apply the proposed file changes] edit {"id":1})"}},
        {"edit with a root",
         R"({"method":"item/fileChange/requestApproval","id":1,"params":{"reason":"","grantRoot":"/p/src"}})",
         {R"(ask Edit files [/p/src] edit </p/src> {"id":1})"}},
        {"edit with a reason",
         R"({"method":"item/fileChange/requestApproval","id":1.5,"params":{"reason":"Write it","grantRoot":"/p"}})",
         {R"(ask Edit files [Write it] edit </p> {"id":1.5})"}},
        {"question",
         R"({"method":"item/tool/requestUserInput","id":2,"params":{"questions":[{"id":"color","header":"Color","question":"Which  color?","options":[{"label":"Red","description":"Warm"},{"label":"Blue"},{"description":"no label"}]},{"id":"x","question":"Why?"},{"question":"no id"}]}})",
         {R"(ask Question [Which  color?] q:color/Color/Which  color?/Red=Warm/Blue= q:x//Why? {"id":2,"question":true})"}},
        {"questions that all lack a text id",
         R"({"method":"item/tool/requestUserInput","id":3,"params":{"questions":[{"id":1,"question":"a"},{"question":"b"}]}})",
         {R"(line {"error":{"code":-32601,"message":"Not supported by Morvellan"},"id":3})"}},
        {"another method with a text id",
         R"({"method":"account/chatgptAuthTokens/refresh","id":"req-7","params":{}})",
         {R"(line {"error":{"code":-32601,"message":"Not supported by Morvellan"},"id":"req-7"})"}},
        {"another method with a null id",
         R"({"method":"x","id":null})",
         {R"(line {"error":{"code":-32601,"message":"Not supported by Morvellan"},"id":null})"}},
    });
}

TEST(CodexParseLine, ResponsesOfAFreshChat) {
    check({
        {"thread answer",
         R"({"id":2,"result":{"thread":{"id":"t1","model":"m"}}})",
         {"session t1",
          R"(line {"id":3,"method":"turn/start","params":{"approvalPolicy":"untrusted","approvalsReviewer":"user","collaborationMode":{"mode":"default","settings":{"developer_instructions":null,"model":"m","reasoning_effort":null}},"cwd":"/p","input":[{"text":"hello","type":"text"}],"sandboxPolicy":{"type":"readOnly"},"threadId":"t1"}})"}},
        {"no rollout for a new chat",
         R"({"id":2,"error":{"message":"no rollout found for thread id x"}})",
         {"error no rollout found for thread id x", "end"}},
        {"thread error", R"({"id":2,"error":{"message":"bad"}})", {"error bad", "end"}},
        {"steer taken", R"({"id":4,"result":{}})", {"steer taken"}},
        {"steer refused",
         R"({"id":4,"error":{"code":-32600,"message":"expected active turn id `a` but found `b`"}})",
         {"steer refused expected active turn id `a` but found `b`"}},
        {"steer with an error that has no text", R"({"id":4,"error":{"message":5}})", {"steer taken"}},
        {"goal set answered", R"({"id":11,"error":{"message":"x"}})", {}},
        {"skill roots", R"({"id":12,"error":{"message":"x"}})", {}},
        {"interrupt", R"({"id":13,"error":{"message":"x"}})", {}},
        {"initialize failed", R"({"id":1,"error":{"message":"no"}})", {"error no", "end"}},
        {"turn start failed", R"({"id":3,"error":{"message":"no"}})", {"error no", "end"}},
        {"goal command failed", R"({"id":10,"error":{"message":"no"}})", {"error no", "end"}},
        {"another number failed", R"({"id":99,"error":{"message":"no"}})", {"error no", "end"}},
        {"a whole number written with a fraction", R"({"id":4.0,"result":{}})", {"steer taken"}},
        {"a fractional id", R"({"id":4.5,"error":{"message":"no"}})", {"error no", "end"}},
        {"a negative id", R"({"id":-4,"error":{"message":"no"}})", {"error no", "end"}},
        {"a negative id without error", R"({"id":-4,"result":{}})", {}},
        {"a null id", R"({"id":null,"error":{"message":"no"}})", {"error no", "end"}},
        {"a text id", R"({"id":"x","error":{"message":"no"}})", {"error no", "end"}},
        {"subagent without a blank", R"({"id":"subagent","error":{"message":"no"}})", {"error no", "end"}},
        {"subagent without a blank, answered", R"({"id":"subagentx","result":{"thread":{}}})", {}},
        {"turn started without a goal command", R"({"id":3,"result":{"turn":{}}})", {}},
        {"goal answer", R"({"id":10,"result":{"cleared":false}})", {"goal cleared", "text No goal is set.", "end"}},
    });
}

TEST(CodexParseLine, ResponsesOfAStoredSession) {
    const turn::LaunchInput launch = stored_launch();
    check(
        {
            {"no rollout found",
             R"({"id":2,"error":{"message":"no rollout found for thread id t-old"}})",
             {R"(line {"id":2,"method":"thread/start","params":{"cwd":"/p"}})"}},
            {"another thread error",
             R"({"id":2,"error":{"message":"No rollout found"}})",
             {"error No rollout found", "end"}},
        },
        launch);
    const char* started = R"({"id":3,"result":{"turn":{}}})";
    EXPECT_EQ(parse(started, launch, "/goal resume"),
              Lines{R"(line {"id":11,"method":"thread/goal/set","params":{"status":"active","threadId":"t-old"}})"});
    EXPECT_EQ(parse(started, launch, "/goal ship it"),
              Lines{R"(line {"id":11,"method":"thread/goal/set","params":{"status":"active","threadId":"t-old"}})"});
    EXPECT_EQ(parse(started, launch, "/goal pause"), Lines{});
    EXPECT_EQ(parse(started, launch, "ship it"), Lines{});
    EXPECT_EQ(parse(started, fresh_launch(), "/goal ship it"), Lines{});
}

TEST(CodexParseItems, ToolItems) {
    auto item = [](bool completed, const std::string& body) {
        return std::string(R"({"method":")") + (completed ? "item/completed" : "item/started") +
               R"(","params":{"item":)" + body + "}}";
    };
    check({
        {"answer", item(true, R"({"type":"agentMessage","id":"m","text":"Hi there"})"), {"text Hi there"}},
        {"answer begun", item(false, R"({"type":"agentMessage","id":"m","text":"Hi"})"), {}},
        {"empty answer", item(true, R"({"type":"agentMessage","id":"m","text":""})"), {}},
        {"plan item",
         item(true, R"({"type":"plan","id":"p","text":"\n  # Plan\n- a  \n"})"),
         {"proposed [# Plan\n- a]"}},
        {"blank plan item", item(true, R"({"type":"plan","id":"p","text":" \n "})"), {}},
        {"command started",
         item(false, R"({"type":"commandExecution","id":"c","command":"/bin/bash -lc 'echo hi > x'"})"),
         {"started c Shell [echo hi > x]"}},
        {"command done",
         item(
             true,
             R"({"type":"commandExecution","id":"c","command":"ls","status":"completed","exitCode":0,"aggregatedOutput":"a\nb\n"})"),
         {"started c Shell [ls]", "finished c ok a\nb"}},
        {"command with exit code -1",
         item(
             true,
             R"({"type":"commandExecution","id":"c","command":"ls","status":"completed","exitCode":-1,"aggregatedOutput":null})"),
         {"started c Shell [ls]", "finished c error"}},
        {"command declined with exit code 0",
         item(true, R"({"type":"commandExecution","id":"c","command":"ls","status":"declined","exitCode":0})"),
         {"started c Shell [ls]", "finished c error"}},
        {"command failed",
         item(true, R"({"type":"commandExecution","id":"c","command":"ls","status":"failed"})"),
         {"started c Shell [ls]", "finished c error"}},
        {"command without command",
         item(true, R"({"type":"commandExecution","command":5,"exitCode":"3"})"),
         {"started  Shell []", "finished  ok"}},
        {"file change started",
         item(
             false,
             R"({"type":"fileChange","id":"f","changes":[{"path":"/p/a.txt"},{"path":"/q/b.txt"},{"kind":"add"},{"path":3}]})"),
         {"started f Edit [a.txt, /q/b.txt]"}},
        {"file change done",
         item(
             true,
             R"({"type":"fileChange","id":"f","status":"completed","changes":[{"path":"/p/a.txt"},{"path":"/q/b.txt"}]})"),
         {"started f Edit [a.txt, /q/b.txt]", "touched a.txt", "touched /q/b.txt", "finished f ok"}},
        {"file change failed",
         item(true, R"({"type":"fileChange","id":"f","status":"failed","changes":[{"path":"/p/a.txt"}]})"),
         {"started f Edit [a.txt]", "finished f error"}},
        {"file change declined",
         item(true, R"({"type":"fileChange","id":"f","status":"declined","changes":{}})"),
         {"started f Edit []", "finished f error"}},
        {"MCP call",
         item(false, R"({"type":"mcpToolCall","id":"m","server":"everything","tool":"echo"})"),
         {"started m MCP [everything.echo]"}},
        {"MCP call failed",
         item(true, R"({"type":"mcpToolCall","id":"m","tool":"echo","status":"failed"})"),
         {"started m MCP [.echo]", "finished m error"}},
        {"web search",
         item(true, R"({"type":"webSearch","id":"w","query":" codex\n docs ","status":"failed"})"),
         {"started w WebSearch [codex docs]", "finished w ok"}},
        {"subagent started",
         item(
             false,
             R"({"type":"subAgentActivity","kind":"started","agentThreadId":"th2","agentPath":"/root/code_reviewer"})"),
         {R"(line {"id":"subagent th2 code_reviewer","method":"thread/read","params":{"threadId":"th2"}})"}},
        {"subagent without a path",
         item(false, R"({"type":"subAgentActivity","kind":"started","agentThreadId":"th2","agentPath":7})"),
         {R"(line {"id":"subagent th2 ","method":"thread/read","params":{"threadId":"th2"}})"}},
        {"subagent completed",
         item(true, R"({"type":"subAgentActivity","kind":"completed","agentThreadId":"th2"})"),
         {"finished th2 ok"}},
        {"subagent completed, as started",
         item(false, R"({"type":"subAgentActivity","kind":"completed","agentThreadId":"th2"})"),
         {}},
        {"subagent started, as completed",
         item(true, R"({"type":"subAgentActivity","kind":"started","agentThreadId":"th2"})"),
         {}},
        {"subagent without a thread",
         item(false, R"({"type":"subAgentActivity","kind":"started","agentThreadId":5})"),
         {}},
        {"spawn failed",
         item(true,
              R"({"type":"collabAgentToolCall","id":"call_1","tool":"spawnAgent","status":"failed","prompt":"x"})"),
         {"started call_1 Agent [x]", "finished call_1 error"}},
        {"another collaboration tool",
         item(true, R"({"type":"collabAgentToolCall","id":"call_2","tool":"wait","status":"completed"})"),
         {}},
        {"an unknown item", item(true, R"({"type":"reasoning","id":"r","summary":["x"]})"), {}},
    });
}

TEST(CodexParseItems, ShownCommand) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"bash -lc 'echo \"hi\" > x'", "echo \"hi\" > x"},
        {"/usr/bin/zsh -c \"printf \\\"%s\\\" \\$HOME \\\\ \\` \\n\"", "printf \"%s\" $HOME \\ ` \\n"},
        {"/bin/sh -c a\\ b", "a b"},
        {"dash -c ''", ""},
        {"bash -lc 'open quote runs on", "open quote runs on"},
        {"bash\xc2\xa0-lc\xe3\x80\x80'x'", "x"},
        {"bash -lc 'ls' extra", "bash -lc 'ls' extra"},
        {"pwsh -c 'ls'", "pwsh -c 'ls'"},
        {"bash -x 'ls'", "bash -x 'ls'"},
        {"bash -lc", "bash -lc"},
        {"ls -la", "ls -la"},
        {"", ""},
    };
    for (const auto& [command, shown] : cases) EXPECT_EQ(shown_command(command), shown) << command;
}

TEST(CodexParseItems, SubagentDisplay) {
    turn::LaunchInput none = fresh_launch();
    turn::LaunchInput named = fresh_launch();
    named.agents = {agents::CustomAgent{.name = "Code-Reviewer"}, agents::CustomAgent{.name = "code-reviewer"}};
    turn::LaunchInput underscored = fresh_launch();
    underscored.agents = {agents::CustomAgent{.name = "code_reviewer"}};
    const std::string role =
        R"({"id":"subagent th2 code_reviewer","result":{"thread":{"agentRole":"code_reviewer","model":"gpt-5"}}})";
    EXPECT_EQ(parse(role, none), Lines{"started th2 Agent [code-reviewer] agent code-reviewer/code-reviewer/gpt-5"});
    EXPECT_EQ(parse(role, named), Lines{"started th2 Agent [code-reviewer] agent code-reviewer/code-reviewer/gpt-5"});
    EXPECT_EQ(parse(role, underscored),
              Lines{"started th2 Agent [code_reviewer] agent code_reviewer/code_reviewer/gpt-5"});
    turn::LaunchInput upper = fresh_launch();
    upper.agents = {agents::CustomAgent{.name = "Code-Reviewer"}};
    EXPECT_EQ(parse(role, upper), Lines{"started th2 Agent [code-reviewer] agent code-reviewer/code-reviewer/gpt-5"});
    // The role from the id when the answer has none, or is an error; leading blanks after the word.
    EXPECT_EQ(parse(R"({"id":"subagent   th3 my_helper","error":{"message":"gone"}})", none),
              Lines{"started th3 Agent [my-helper] agent my-helper/my-helper/-"});
    EXPECT_EQ(parse(R"({"id":"subagent th4 ","result":{"thread":{"agentRole":5,"model":7}}})", none),
              Lines{"started th4 Agent [] agent //-"});
}

TEST(CodexParseItems, ItemNotificationKeepsWhatIsShown) {
    const turn::LaunchInput launch = fresh_launch();
    const turn::ParseContext context{.project_folder = "/p", .launch = &launch};
    auto events = [&](const std::string& text) {
        return describe_all(item_notification(*json::parse(text), context, "child"));
    };
    EXPECT_EQ(
        events(
            R"({"method":"item/completed","params":{"item":{"type":"commandExecution","id":"c","command":"ls","exitCode":1}}})"),
        (Lines{"started c Shell [ls]", "finished c error"}));
    EXPECT_EQ(
        events(
            R"({"method":"item/started","params":{"item":{"type":"subAgentActivity","kind":"started","agentThreadId":"t"}}})"),
        Lines{});
    EXPECT_EQ(events(R"({"method":"item/started","params":{"item":{"type":"contextCompaction"}}})"), Lines{});
    EXPECT_EQ(events(R"({"method":"turn/completed","params":{"turn":{}}})"), Lines{});
    EXPECT_EQ(events(R"([])"), Lines{});
}

TEST(CodexParseHelpers, BackgroundTasks) {
    auto call = [](std::string name, std::optional<types::SubAgent> subagent) {
        types::ToolCall tool;
        tool.id = "t1";
        tool.name = std::move(name);
        tool.summary = "sum";
        tool.subagent = std::move(subagent);
        tool.startedAt = 1234;
        return tool;
    };
    const auto shell = background_task_of(call("Shell", std::nullopt));
    ASSERT_TRUE(shell);
    EXPECT_EQ(*shell, (types::BackgroundTask{.toolId = "t1",
                                             .kind = "command",
                                             .description = "sum",
                                             .status = types::BackgroundTaskStatus::Running,
                                             .startedAt = 1234}));
    const auto agent = background_task_of(call("Agent", types::SubAgent{.kind = "k", .description = "k"}));
    ASSERT_TRUE(agent);
    EXPECT_EQ(agent->kind, "agent");
    // A spawn call carries no subagent record, so it is no task of its own.
    EXPECT_FALSE(background_task_of(call("Agent", std::nullopt)));
    EXPECT_FALSE(background_task_of(call("Edit", std::nullopt)));
    types::ToolCall unstarted = call("Shell", std::nullopt);
    unstarted.startedAt.reset();
    EXPECT_GT(background_task_of(unstarted)->startedAt, 0u);
}

TEST(CodexParseHelpers, RefusalsAndQuestions) {
    using types::Refusal;
    const std::vector<std::pair<std::string, std::optional<Refusal>>> refusals = {
        {R"({"codexErrorInfo":"cyberPolicy","message":"No."})", Refusal{"cyber", "No."}},
        {R"({"codexErrorInfo":"misalignmentPolicyViolation","message":5})",
         Refusal{"misalignment", "Codex blocked this request under its usage policy."}},
        {R"({"codexErrorInfo":"internalServerError","message":"x"})", std::nullopt},
        {R"({"codexErrorInfo":{"cyberPolicy":{}}})", std::nullopt},
        {R"({"message":"x"})", std::nullopt},
        {R"("cyberPolicy")", std::nullopt},
    };
    for (const auto& [text, refusal] : refusals) EXPECT_EQ(refusal_of(*json::parse(text)), refusal) << text;

    using types::Question;
    using types::QuestionOption;
    EXPECT_EQ(question_from_json(*json::parse(
                  R"({"id":"a","question":"Q","header":3,"options":[{"label":"L","description":2},{"label":1},"x"]})")),
              (Question{.id = "a", .header = "", .question = "Q", .options = {QuestionOption{"L", ""}}}));
    EXPECT_FALSE(question_from_json(*json::parse(R"({"id":"a"})")));
    EXPECT_FALSE(question_from_json(*json::parse(R"({"id":1,"question":"Q"})")));
    EXPECT_FALSE(question_from_json(*json::parse(R"([])")));
    EXPECT_EQ(question_option_from_json(*json::parse(R"({"label":"","description":"d"})")), (QuestionOption{"", "d"}));
    EXPECT_FALSE(question_option_from_json(*json::parse(R"({"description":"d"})")));
}

std::vector<json::Value> fixture(const std::string& name) {
    std::ifstream in(std::string(MORVELLAN_CODEX_FIXTURES) + "/" + name);
    std::vector<json::Value> lines;
    for (std::string line; std::getline(in, line);)
        if (auto value = json::parse(line)) lines.push_back(*value);
    return lines;
}

// The captured spawn call of codex 0.177.3 (no model catalog): an Agent call of the reply, started
// on both lines and finished on the second, with no subagent record and so no background task.
TEST(CodexParseFixtures, ASpawnedAgentIsAnAgentCallOfTheReply) {
    const auto lines = fixture("spawn_turn.jsonl");
    ASSERT_FALSE(lines.empty());
    const turn::LaunchInput launch = fresh_launch();
    const turn::ParseContext context{.project_folder = "/p", .launch = &launch};
    Lines shown;
    for (const auto& line : lines) {
        const auto& params = line.value("params", json::Value::object());
        const auto& item = params.value("item", json::Value::object());
        if (item.value("type", "") != "collabAgentToolCall") continue;
        for (const auto& event : parse_line(line, context, "r")) {
            shown.push_back(describe(event));
            const auto* e = std::get_if<parsed::ServerEvent>(&event);
            if (const auto* started = e ? std::get_if<out::ToolStarted>(e) : nullptr) {
                EXPECT_FALSE(background_task_of(started->tool));
            }
        }
    }
    EXPECT_EQ(shown, (Lines{"started call_3 Agent [Say hi from the child.]",
                            "started call_3 Agent [Say hi from the child.]", "finished call_3 ok"}));
}

}  // namespace
}  // namespace morvellan_server::provider::codex::parse
