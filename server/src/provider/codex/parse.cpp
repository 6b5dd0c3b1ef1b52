#include "provider/codex/parse.h"

#include <cmath>
#include <cstdint>
#include <utility>

#include "json/lenient.h"
#include "json/value.h"
#include "provider/codex/input.h"
#include "provider/codex/parse_steps.h"
#include "provider/parsed/events.h"
#include "provider/parsed/non_blank.h"
#include "provider/parsed/summary.h"
#include "provider/turn/launch_input.h"
#include "provider/turn/message_text.h"
#include "system/time.h"
#include "utf8/space.h"

namespace morvellan_server::provider::codex::parse {

using namespace json::lenient;

namespace out = events;
using parsed::ParsedEvent;
using parsed::ServerEvent;

namespace {

constexpr std::string_view kNotSupported = "Not supported by Morvellan";
constexpr std::string_view kDefaultRefusal = "Codex blocked this request under its usage policy.";
constexpr std::string_view kSubagentPrefix = "subagent";

const turn::LaunchInput& launch_of(const turn::ParseContext& context) {
    static const turn::LaunchInput none;
    return context.launch ? *context.launch : none;
}

std::string_view text_view(const json::Value& v, std::string_view name) {
    const std::string* t = text(v, name);
    return t ? std::string_view(*t) : std::string_view();
}

bool text_is(const json::Value& v, std::string_view name, std::string_view expected) {
    const std::string* t = text(v, name);
    return t && *t == expected;
}

// The id of a response as a whole number; none for text, null, a negative or a fractional number.
std::optional<std::uint64_t> whole_id(const json::Value& id) {
    if (id.is_number_unsigned()) return id.get<std::uint64_t>();
    if (id.is_number_integer()) {
        const auto n = id.get<std::int64_t>();
        return n >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(n)) : std::nullopt;
    }
    if (id.is_number_float()) {
        const double d = id.get<double>();
        if (d >= 0 && d < 1e18 && std::floor(d) == d) return static_cast<std::uint64_t>(d);
    }
    return std::nullopt;
}

// A line for Codex's input: compact, members in name order (the value's own order).
ParsedEvent raw_line(const json::Value& value) { return parsed::StdinReply{json::write_text(value)}; }

ParsedEvent refused(std::string_view reply_id, types::Refusal refusal) {
    return ServerEvent(out::Refused{.messageId = std::string(reply_id), .refusal = std::move(refusal)});
}

// A refusal when the error is one, else its message or the fallback.
void error_events(const json::Value& error, std::string_view fallback, std::string_view reply_id,
                  std::vector<ParsedEvent>& out) {
    if (auto refusal = refusal_of(error)) {
        out.push_back(refused(reply_id, std::move(*refusal)));
        return;
    }
    out.push_back(parsed::Error{text_or(error, "message", fallback)});
}

void unsupported(const json::Value& id, std::vector<ParsedEvent>& out) {
    out.push_back(raw_line({{"error", {{"code", -32601}, {"message", kNotSupported}}}, {"id", id}}));
}

void server_request(std::string_view method, const json::Value& id, const json::Value& params,
                    std::vector<ParsedEvent>& out) {
    const std::string* reason = text(params, "reason");
    if (reason && reason->empty()) reason = nullptr;
    if (method == "item/commandExecution/requestApproval") {
        // Codex often gives no reason; the user must still see what they are asked to allow.
        const std::string* command = text(params, "command");
        out.push_back(parsed::ApprovalRequest{
            .title = "Run command",
            .detail = reason    ? parsed::summary_line(*reason)
                      : command ? parsed::summary_line(shown_command(*command))
                                : std::string(),
            .target =
                parsed::Target{types::PermissionKind::Command, parsed::non_blank_list(text_opt(params, "command"))},
            .replyKey = {{"id", id}},
        });
        return;
    }
    if (method == "item/fileChange/requestApproval") {
        const std::string* grant_root = text(params, "grantRoot");
        const std::string_view why = reason       ? std::string_view(*reason)
                                     : grant_root ? std::string_view(*grant_root)
                                                  : std::string_view("Apply the proposed file changes");
        out.push_back(parsed::ApprovalRequest{
            .title = "Edit files",
            .detail = parsed::summary_line(why),
            .target =
                parsed::Target{types::PermissionKind::Edit, parsed::non_blank_list(text_opt(params, "grantRoot"))},
            .replyKey = {{"id", id}},
        });
        return;
    }
    if (method == "item/tool/requestUserInput") {
        std::vector<types::Question> questions;
        if (const json::Value* list = member(params, "questions"); list && list->is_array())
            for (const json::Value& element : *list)
                if (auto question = question_from_json(element)) questions.push_back(std::move(*question));
        if (!questions.empty()) {
            std::string detail = questions.front().question;
            out.push_back(parsed::ApprovalRequest{
                .title = "Question",
                .detail = std::move(detail),
                .questions = std::move(questions),
                .replyKey = {{"id", id}, {"question", true}},
            });
            return;
        }
    }
    unsupported(id, out);
}

void usage_events(const json::Value& params, std::vector<ParsedEvent>& out) {
    const json::Value& usage = member_or_null(params, "tokenUsage");
    const json::Value& last = member_or_null(usage, "last");
    parsed::Usage report;
    report.cacheRead = count(last, "cachedInputTokens").value_or(0);
    const std::uint64_t input = count(last, "inputTokens").value_or(0);
    report.input = input > report.cacheRead ? input - report.cacheRead : 0;
    report.output = count(last, "outputTokens").value_or(0);
    report.context = count(last, "totalTokens").value_or(0);
    report.key = std::string(text_view(params, "turnId")) + ":" +
                 std::to_string(count(member_or_null(usage, "total"), "totalTokens").value_or(0));
    out.push_back(std::move(report));
}

void notification(std::string_view method, const json::Value& params, const turn::ParseContext& context,
                  std::string_view reply_id, std::vector<ParsedEvent>& out) {
    if (method == "item/completed") {
        item_events(true, member_or_null(params, "item"), context.project_folder, reply_id, out);
    } else if (method == "item/started") {
        const json::Value& item = member_or_null(params, "item");
        if (text_is(item, "type", "contextCompaction"))
            out.push_back(parsed::Compacting{});
        else
            item_events(false, item, context.project_folder, reply_id, out);
    } else if (method == "item/reasoning/summaryTextDelta") {
        if (const std::string* delta = text(params, "delta"); delta && !delta->empty())
            out.push_back(parsed::reasoning_delta(reply_id, *delta));
    } else if (method == "thread/tokenUsage/updated") {
        usage_events(params, out);
    } else if (method == "turn/started") {
        if (const std::string* id = text(member_or_null(params, "turn"), "id")) out.push_back(parsed::AgentTurnId{*id});
    } else if (method == "turn/completed") {
        const json::Value& turn = member_or_null(params, "turn");
        if (text_is(turn, "status", "failed"))
            error_events(member_or_null(turn, "error"), "Turn failed", reply_id, out);
        out.push_back(parsed::TurnFinished{});
    } else if (method == "error") {
        if (is_true(params, "willRetry")) return;
        error_events(member_or_null(params, "error"), "Codex reported an error", reply_id, out);
    } else if (method == "turn/plan/updated") {
        std::vector<types::PlanStep> steps;
        if (const json::Value* plan = member(params, "plan"); plan && plan->is_array())
            for (const json::Value& element : *plan) steps.push_back(plan_step_from_json(element));
        out.push_back(ServerEvent(out::PlanUpdated{.messageId = std::string(reply_id), .steps = std::move(steps)}));
    } else if (method == "thread/goal/updated") {
        if (auto goal = input::goal_from_json(member_or_null(params, "goal")))
            out.push_back(parsed::GoalEvent{parsed::GoalReported{std::move(*goal)}});
    } else if (method == "thread/goal/cleared") {
        out.push_back(parsed::GoalEvent{parsed::GoalCleared{}});
    }
}

// The display name of a subagent's role: a custom agent of that name (or with "_" for "-"), else
// the role with "-" for "_".
std::string agent_display_name(std::string_view role, const turn::LaunchInput& launch) {
    for (const auto& agent : launch.agents) {
        if (agent.name == role) return agent.name;
        std::string underscored = agent.name;
        for (char& c : underscored)
            if (c == '-') c = '_';
        if (underscored == role) return agent.name;
    }
    std::string name(role);
    for (char& c : name)
        if (c == '_') c = '-';
    return name;
}

// The answer to the "thread/read" a started subagent asked for: its "Agent" call.
void subagent_display(std::string_view rest, const json::Value& line, const turn::LaunchInput& launch,
                      std::string_view reply_id, std::vector<ParsedEvent>& out) {
    const std::size_t blank = rest.find(' ');
    const std::string_view tool_id = rest.substr(0, blank);
    const json::Value& thread = member_or_null(member_or_null(line, "result"), "thread");
    const std::string* role = text(thread, "agentRole");
    const std::string name = agent_display_name(role ? std::string_view(*role) : rest.substr(blank + 1), launch);
    out.push_back(parsed::tool_started(
        reply_id,
        {.id = std::string(tool_id),
         .name = "Agent",
         .summary = name,
         .subagent = types::SubAgent{.kind = name, .description = name, .model = text_opt(thread, "model")}}));
}

void error_and_end(std::string_view message, std::vector<ParsedEvent>& out) {
    out.push_back(parsed::Error{std::string(message)});
    out.push_back(parsed::TurnFinished{});
}

void response(const json::Value& id, const json::Value& line, const turn::ParseContext& context,
              std::string_view reply_id, std::vector<ParsedEvent>& out) {
    const std::string* errmsg = text(member_or_null(line, "error"), "message");
    const turn::LaunchInput& launch = launch_of(context);
    if (id.is_string()) {
        const std::string& text_id = id.get_ref<const std::string&>();
        if (std::string_view(text_id).starts_with(kSubagentPrefix)) {
            const std::string_view rest =
                utf8::trim_space_start(std::string_view(text_id).substr(kSubagentPrefix.size()));
            if (rest.find(' ') != std::string_view::npos) {
                subagent_display(rest, line, launch, reply_id, out);
                return;
            }
        }
    }
    const std::optional<std::uint64_t> number = whole_id(id);
    if (!number) {
        if (errmsg) error_and_end(*errmsg, out);
        return;
    }
    const json::Value& result = member_or_null(line, "result");
    switch (*number) {
        case 12:
        case 13: return;
        case 11:
            if (auto goal = input::goal_from_json(member_or_null(result, "goal")))
                out.push_back(parsed::GoalEvent{parsed::GoalReported{std::move(*goal)}});
            return;
        case 4:
            if (errmsg)
                out.push_back(parsed::SteerRefused{*errmsg});
            else
                out.push_back(parsed::SteerAccepted{});
            return;
        case 2:
            if (errmsg) {
                if (launch.session_id && errmsg->starts_with("no rollout found"))
                    out.push_back(raw_line({{"id", 2},
                                            {"method", "thread/start"},
                                            {"params", input::thread_params(launch, std::nullopt)}}));
                else
                    error_and_end(*errmsg, out);
                return;
            }
            if (const std::string* thread_id = text(member_or_null(result, "thread"), "id")) {
                out.push_back(parsed::SessionId{*thread_id});
                const std::string* model = text(member_or_null(result, "thread"), "model");
                for (auto& line_event :
                     input::message_requests(launch, context.message_text, *thread_id,
                                             model ? std::optional<std::string_view>(*model) : std::nullopt))
                    out.push_back(std::move(line_event));
            }
            return;
        default: break;
    }
    if (errmsg) {
        error_and_end(*errmsg, out);
        return;
    }
    if (*number == 3) {
        const auto command = turn::parse_goal_command(context.message_text);
        if (command && launch.session_id &&
            (command->kind == turn::GoalCommand::Kind::Resume || command->kind == turn::GoalCommand::Kind::Set))
            out.push_back(raw_line({{"id", 11},
                                    {"method", "thread/goal/set"},
                                    {"params", {{"status", "active"}, {"threadId", *launch.session_id}}}}));
    } else if (*number == 10) {
        if (member(result, "cleared")) out.push_back(parsed::GoalEvent{parsed::GoalCleared{}});
        if (auto goal = input::goal_from_json(member_or_null(result, "goal")))
            out.push_back(parsed::GoalEvent{parsed::GoalReported{std::move(*goal)}});
        out.push_back(parsed::text_delta(reply_id, input::goal_reply_text(context.message_text, result)));
        out.push_back(parsed::TurnFinished{});
    }
}

bool is_shell(std::string_view word) {
    const std::size_t slash = word.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? word : word.substr(slash + 1);
    return name == "bash" || name == "dash" || name == "zsh" || name == "sh";
}

// Splits the way a POSIX shell splits words (no expansions).
std::vector<std::string> shell_words(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    std::size_t at = 0;
    while (at < text.size()) {
        if (const std::size_t space = utf8::space_at(text, at)) {
            if (in_word) words.push_back(std::move(word));
            word.clear();
            in_word = false;
            at += space;
            continue;
        }
        const char c = text[at++];
        in_word = true;
        if (c == '\'') {
            bool closed = false;
            read_single_quoted(text, at, word, closed);
        } else if (c == '"') {
            while (at < text.size()) {
                const char d = text[at++];
                if (d == '"') break;
                if (d != '\\' || at == text.size()) {
                    word += d;
                    continue;
                }
                const char next = text[at++];
                if (next == '"' || next == '$' || next == '\\' || next == '`')
                    word += next;
                else
                    push_escaped_pair(word, next);
            }
        } else if (c == '\\' && at < text.size()) {
            word += text[at++];
        } else {
            word += c;
        }
    }
    if (in_word) words.push_back(std::move(word));
    return words;
}

ParsedEvent started_call(std::string_view reply_id, std::string_view id, std::string name, std::string summary) {
    return parsed::tool_started(reply_id,
                                {.id = std::string(id), .name = std::move(name), .summary = std::move(summary)});
}

}  // namespace

std::string shown_command(std::string_view command) {
    std::vector<std::string> words = shell_words(command);
    if (words.size() == 3 && is_shell(words[0]) && (words[1] == "-lc" || words[1] == "-c")) return std::move(words[2]);
    return std::string(command);
}

void item_events(bool completed, const json::Value& item, std::string_view project_root, std::string_view reply_id,
                 std::vector<ParsedEvent>& out) {
    const std::string* type = text(item, "type");
    if (!type) return;
    if (*type == "agentMessage") {
        if (const std::string* t = completed ? text(item, "text") : nullptr; t && !t->empty())
            out.push_back(parsed::text_delta(reply_id, *t));
        return;
    }
    const std::string_view id = text_view(item, "id");
    const std::string_view status = text_view(item, "status");
    const bool failed = status == "declined" || status == "failed";
    if (*type == "commandExecution") {
        out.push_back(
            started_call(reply_id, id, "Shell", parsed::summary_line(shown_command(text_view(item, "command")))));
        if (!completed) return;
        const json::Value* exit_code = member(item, "exitCode");
        const bool nonzero = exit_code && exit_code->is_number_integer() && exit_code->get<std::int64_t>() != 0;
        out.push_back(parsed::tool_finished(reply_id, id, failed || nonzero, text_view(item, "aggregatedOutput")));
    } else if (*type == "fileChange") {
        const std::vector<std::string> paths = changed_paths(member(item, "changes"), project_root);
        std::string joined;
        for (const auto& path : paths) joined += (joined.empty() ? "" : ", ") + path;
        out.push_back(started_call(reply_id, id, "Edit", parsed::summary_line(joined)));
        if (!completed) return;
        if (!failed)
            for (const auto& path : paths) out.push_back(parsed::file_changed(reply_id, path));
        out.push_back(parsed::tool_finished(reply_id, id, failed, {}));
    } else if (*type == "collabAgentToolCall") {
        // Codex's own subagent call (spawn_agent without a model catalog): an Agent call of this
        // reply; the child's lines carry its own thread and are not the chat's.
        if (!text_is(item, "tool", "spawnAgent")) return;
        out.push_back(started_call(reply_id, id, "Agent", parsed::summary_line(text_view(item, "prompt"))));
        if (completed) out.push_back(parsed::tool_finished(reply_id, id, failed, {}));
    } else if (*type == "mcpToolCall") {
        out.push_back(started_call(
            reply_id, id, "MCP", std::string(text_view(item, "server")) + "." + std::string(text_view(item, "tool"))));
        if (completed) out.push_back(parsed::tool_finished(reply_id, id, failed, {}));
    } else if (*type == "webSearch") {
        out.push_back(started_call(reply_id, id, "WebSearch", parsed::summary_line(text_view(item, "query"))));
        if (completed) out.push_back(parsed::tool_finished(reply_id, id, false, {}));
    } else if (*type == "plan") {
        if (!completed) return;
        const std::string_view plan = utf8::trim_space(text_view(item, "text"));
        if (!plan.empty())
            out.push_back(
                ServerEvent(out::PlanProposed{.messageId = std::string(reply_id), .text = std::string(plan)}));
    } else if (*type == "subAgentActivity") {
        const std::string* thread = text(item, "agentThreadId");
        if (!thread) return;
        const std::string_view kind = text_view(item, "kind");
        if (!completed && kind == "started") {
            const std::string_view path = text_view(item, "agentPath");
            const std::string_view role = path.substr(path.rfind('/') + 1);
            out.push_back(raw_line({{"id", std::string(kSubagentPrefix) + " " + *thread + " " + std::string(role)},
                                    {"method", "thread/read"},
                                    {"params", {{"threadId", *thread}}}}));
        } else if (completed && kind == "completed") {
            out.push_back(parsed::tool_finished(reply_id, *thread, false, {}));
        }
    }
}

std::vector<ParsedEvent> parse_line(const json::Value& line, const turn::ParseContext& context,
                                    std::string_view reply_id) {
    std::vector<ParsedEvent> out;
    if (!line.is_object()) return out;
    const json::Value* id = member(line, "id");
    const std::string* method = text(line, "method");
    const json::Value& params = member_or_null(line, "params");
    if (method && id)
        server_request(*method, *id, params, out);
    else if (method)
        notification(*method, params, context, reply_id, out);
    else if (id)
        response(*id, line, context, reply_id, out);
    return out;
}

std::vector<ParsedEvent> item_notification(const json::Value& line, const turn::ParseContext& context,
                                           std::string_view reply_id) {
    std::vector<ParsedEvent> events;
    const std::string* method = text(line, "method");
    if (!method || (*method != "item/completed" && *method != "item/started")) return events;
    item_events(*method == "item/completed", member_or_null(member_or_null(line, "params"), "item"),
                context.project_folder, reply_id, events);
    std::vector<ParsedEvent> shown;
    for (auto& event : events)
        if (parsed::is_server_event(event)) shown.push_back(std::move(event));
    return shown;
}

std::optional<types::BackgroundTask> background_task_of(const types::ToolCall& tool) {
    std::string kind;
    if (tool.name == "Shell")
        kind = "command";
    else if (tool.name == "Agent" && tool.subagent)
        kind = "agent";
    else
        return std::nullopt;
    types::BackgroundTask task;
    task.toolId = tool.id;
    task.kind = std::move(kind);
    task.description = tool.summary;
    task.status = types::BackgroundTaskStatus::Running;
    task.startedAt = tool.startedAt ? *tool.startedAt : system::time::now_ms();
    return task;
}

std::optional<types::Refusal> refusal_of(const json::Value& error) {
    const std::string* info = text(error, "codexErrorInfo");
    if (!info) return std::nullopt;
    std::optional<std::string> category;
    if (*info == "misalignmentPolicyViolation")
        category = "misalignment";
    else if (*info == "cyberPolicy")
        category = "cyber";
    else
        return std::nullopt;
    return types::Refusal{.category = std::move(category), .explanation = text_or(error, "message", kDefaultRefusal)};
}

std::optional<types::Question> question_from_json(const json::Value& value) {
    const std::string* id = text(value, "id");
    const std::string* question = text(value, "question");
    if (!id || !question) return std::nullopt;
    types::Question result{.id = *id, .header = text_or(value, "header", ""), .question = *question};
    if (const json::Value* options = member(value, "options"); options && options->is_array())
        for (const json::Value& element : *options)
            if (auto option = question_option_from_json(element)) result.options.push_back(std::move(*option));
    return result;
}

std::optional<types::QuestionOption> question_option_from_json(const json::Value& value) {
    const std::string* label = text(value, "label");
    if (!label) return std::nullopt;
    return types::QuestionOption{.label = *label, .description = text_or(value, "description", "")};
}

}  // namespace morvellan_server::provider::codex::parse
