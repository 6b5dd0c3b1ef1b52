#include "provider/claude/parse/stream.h"

#include <array>
#include <charconv>
#include <utility>

#include "json/lenient.h"
#include "logging/files/entry.h"
#include "orchestration/messages/send/attached_list.h"
#include "provider/claude/parse/requests.h"
#include "provider/claude/parse/windows.h"
#include "provider/parsed/events.h"
#include "provider/parsed/summary.h"
#include "system/lines.h"
#include "system/time.h"
#include "utf8/space.h"
#include "utf8/utf8.h"

namespace morvellan_server::provider::claude::parse {

using namespace json::lenient;

namespace out = events;
using parsed::ParsedEvent;
using parsed::ServerEvent;
using types::BackgroundTaskStatus;

namespace {

constexpr std::string_view kDefaultRefusal = "Claude's response was stopped by a safety classifier.";
constexpr std::string_view kPlanCaptured =
    "The client captured your proposed plan. Stop here and wait for the user's feedback or implementation "
    "request in a later turn.";

const json::Value* content_blocks(const json::Value& line) {
    const json::Value* content = member(member_or_null(line, "message"), "content");
    return content && content->is_array() ? content : nullptr;
}

// The "text" members of the blocks, joined, trimmed.
std::string block_texts(const json::Value* blocks) {
    std::string joined;
    if (!blocks) return joined;
    for (const json::Value& block : *blocks) {
        if (const std::string* t = text(block, "text")) joined += *t;
    }
    const std::string_view kept = utf8::trim_space(joined);
    return kept.size() == joined.size() ? joined : std::string(kept);
}

std::string result_output(const json::Value& block) {
    const json::Value* content = member(block, "content");
    if (!content) return {};
    if (content->is_string()) return content->get<std::string>();
    if (content->is_array()) return block_texts(content);
    return {};
}

ParsedEvent tool_result(const json::Value& block, std::string_view reply_id) {
    const std::string* id = text(block, "tool_use_id");
    return parsed::tool_finished(reply_id, id ? std::string_view(*id) : std::string_view(), is_true(block, "is_error"),
                                 result_output(block));
}

bool has_type(const json::Value& v, std::string_view type) {
    const std::string* t = text(v, "type");
    return t && *t == type;
}

ParsedEvent refused(std::string_view reply_id, const json::Value& details) {
    return ServerEvent(out::Refused{
        .messageId = std::string(reply_id),
        .refusal = {.category = text_opt(details, "category"),
                    .explanation = text_or(details, "explanation", kDefaultRefusal)},
    });
}

ParsedEvent task_event(parsed::TaskEvent event) { return parsed::TaskInfo{std::move(event)}; }

BackgroundTaskStatus task_status(std::string_view status) {
    if (status == "running") return BackgroundTaskStatus::Running;
    if (status == "pending" || status == "paused") return BackgroundTaskStatus::Waiting;
    if (status == "completed") return BackgroundTaskStatus::Done;
    if (status == "failed") return BackgroundTaskStatus::Failed;
    return BackgroundTaskStatus::Stopped;
}

std::uint32_t clamp32(std::optional<std::uint64_t> n) {
    if (!n) return 0;
    return *n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(*n);
}

std::string retry_reason(const json::Value& line) {
    if (auto waited = count(member_or_null(line, "no_response"), "waited_ms")) {
        return "no response for " + std::to_string(*waited / 1000) + "s";
    }
    if (const std::string* error = text(line, "error")) {
        if (*error == "authentication_failed") return "authentication failed";
        if (*error == "overloaded") return "API overloaded";
        if (*error == "rate_limit") return "rate limited";
    }
    if (auto status = count(line, "error_status")) return "API error " + std::to_string(*status);
    return "API error";
}

void system_line(const json::Value& line, bool subagent, std::vector<ParsedEvent>& events) {
    const std::string* subtype = text(line, "subtype");
    if (!subtype) return;
    const std::string_view kind = *subtype;
    if (kind == "status") {
        const std::string* status = text(line, "status");
        if (!subagent && status && *status == "compacting") events.emplace_back(parsed::Compacting{});
    } else if (kind == "task_started") {
        const std::string* tool_id = text(line, "tool_use_id");
        const std::string* task_id = text(line, "task_id");
        if (!tool_id || !task_id) return;
        events.push_back(task_event(parsed::TaskStarted{
            .task = {.toolId = *tool_id,
                     .taskId = *task_id,
                     .runId = text_opt(line, "run_id"),
                     .kind = text_or(line, "task_type", ""),
                     .description = text_or(line, "description", ""),
                     .status = BackgroundTaskStatus::Running,
                     .startedAt = system::time::now_ms()},
            .taskId = *task_id,
            .main = !is_true(line, "owned_by_subagent"),
            .backgrounded = is_true(line, "is_backgrounded"),
        }));
    } else if (kind == "task_updated") {
        const std::string* task_id = text(line, "task_id");
        if (!task_id) return;
        const json::Value& patch = member_or_null(line, "patch");
        std::optional<BackgroundTaskStatus> status;
        if (const std::string* s = text(patch, "status")) status = task_status(*s);
        const bool live = status == BackgroundTaskStatus::Running || status == BackgroundTaskStatus::Waiting;
        parsed::TaskUpdated updated{.taskId = *task_id,
                                    .description = text_opt(patch, "description"),
                                    .backgrounded = is_true(patch, "is_backgrounded"),
                                    .status = live ? status : std::nullopt};
        if (updated.backgrounded || updated.description || live) events.push_back(task_event(std::move(updated)));
        if (status && !live) {
            events.push_back(task_event(parsed::TaskEnded{.taskId = *task_id, .status = *status}));
        }
    } else if (kind == "task_progress") {
        const std::string* task_id = text(line, "task_id");
        const std::string* progress = text(line, "summary");
        if (!progress) progress = text(line, "description");
        if (task_id && progress)
            events.push_back(task_event(parsed::TaskProgress{.taskId = *task_id, .text = *progress}));
    } else if (kind == "background_tasks_changed") {
        parsed::TaskListChanged list;
        if (const json::Value* tasks = member(line, "tasks"); tasks && tasks->is_array()) {
            for (const json::Value& task : *tasks) {
                const std::string* id = text(task, "task_id");
                if (id && !is_true(task, "ambient")) list.taskIds.push_back(*id);
            }
        }
        events.push_back(task_event(std::move(list)));
    } else if (kind == "api_retry") {
        if (subagent) return;
        events.emplace_back(parsed::Retrying{.reason = retry_reason(line),
                                             .attempt = clamp32(count(line, "attempt")),
                                             .maxAttempts = clamp32(count(line, "max_retries"))});
    } else if (kind == "task_notification") {
        const std::string* task_id = text(line, "task_id");
        if (!task_id) return;
        const std::string* status = text(line, "status");
        const BackgroundTaskStatus final_status = !status                  ? BackgroundTaskStatus::Stopped
                                                  : *status == "completed" ? BackgroundTaskStatus::Done
                                                  : *status == "failed"    ? BackgroundTaskStatus::Failed
                                                                           : BackgroundTaskStatus::Stopped;
        events.push_back(task_event(parsed::TaskEnded{.taskId = *task_id,
                                                      .summary = text_opt(line, "summary"),
                                                      .outputFile = text_opt(line, "output_file"),
                                                      .status = final_status}));
    } else if (kind == "init") {
        if (const std::string* id = text(line, "session_id")) events.emplace_back(parsed::SessionId{*id});
        parsed::SlashCommands commands;
        if (const json::Value* list = member(line, "slash_commands"); list && list->is_array()) {
            for (const json::Value& element : *list) {
                if (!element.is_string()) continue;
                std::string_view name = utf8::trim_space(element.get_ref<const std::string&>());
                while (name.starts_with('/')) name.remove_prefix(1);
                if (!name.empty())
                    commands.commands.push_back({.name = std::string(name), .description = std::nullopt});
            }
        }
        events.emplace_back(std::move(commands));
    }
}

void result_line(const json::Value& line, std::string_view reply_id, std::vector<ParsedEvent>& events) {
    const bool ok = !is_true(line, "is_error");
    const std::string subtype = text_or(line, "subtype", "error");
    const std::string* reason = text(line, "terminal_reason");
    const bool aborted = reason && reason->starts_with("aborted_");
    if (aborted) events.emplace_back(ServerEvent(out::MessageCutOff{.messageId = std::string(reply_id)}));
    const std::optional<std::string_view> stop = reason ? stop_text(*reason) : std::nullopt;
    const bool report = ok && subtype == "success" ? stop && !aborted : !aborted;
    if (report) {
        const std::string* first_error = nullptr;
        if (const json::Value* errors = member(line, "errors"); errors && errors->is_array()) {
            for (const json::Value& e : *errors) {
                if (e.is_string() && !e.get_ref<const std::string&>().starts_with("[ede_diagnostic]")) {
                    first_error = e.get_ptr<const std::string*>();
                    break;
                }
            }
        }
        if (first_error && first_error->starts_with("No conversation found with session ID")) {
            events.emplace_back(parsed::SessionLost{});
        }
        const std::string* result = text(line, "result");
        std::string error = result && !result->empty() ? *result
                            : first_error              ? *first_error
                            : stop                     ? std::string(*stop)
                                                       : subtype;
        events.emplace_back(parsed::Error{std::move(error)});
    }
    events.emplace_back(parsed::TurnFinished{});
}

void stream_event(const json::Value& line, std::string_view reply_id, std::vector<ParsedEvent>& events) {
    const json::Value& event = member_or_null(line, "event");
    const json::Value& delta = member_or_null(event, "delta");
    const std::string* delta_type = text(delta, "type");
    if (delta_type && *delta_type == "text_delta") {
        const std::string* t = text(delta, "text");
        if (t && !t->empty()) events.push_back(parsed::text_delta(reply_id, *t));
        return;
    }
    if (delta_type && *delta_type == "thinking_delta") {
        const std::string* t = text(delta, "thinking");
        if (t && !t->empty()) events.push_back(parsed::reasoning_delta(reply_id, *t));
        return;
    }
    if (has_type(event, "message_delta")) {
        const std::string* stop = text(delta, "stop_reason");
        if (stop && *stop == "end_turn") events.emplace_back(parsed::GoalEvent{parsed::GoalAnswerEnded{}});
        // The assistant line of a block is written before its message_delta, so only here does the
        // refusal show.
        if (stop && *stop == "refusal") events.push_back(refused(reply_id, member_or_null(delta, "stop_details")));
    }
}

void control_request(const json::Value& line, std::string_view project_root, std::string_view reply_id,
                     std::vector<ParsedEvent>& events) {
    const json::Value& request = member_or_null(line, "request");
    const std::string* subtype = text(request, "subtype");
    const std::string* tool = text(request, "tool_name");
    if (subtype && *subtype == "can_use_tool" && tool && *tool == "ExitPlanMode") {
        const std::string plan(utf8::trim_space(text_or(member_or_null(request, "input"), "plan", "")));
        if (!plan.empty())
            events.emplace_back(ServerEvent(out::PlanProposed{.messageId = std::string(reply_id), .text = plan}));
        events.emplace_back(parsed::StdinReply{json::write_text(json::Value{
            {"response",
             {{"request_id", member_or_null(line, "request_id")},
              {"response", {{"behavior", "deny"}, {"message", kPlanCaptured}}},
              {"subtype", "success"}}},
            {"type", "control_response"},
        })});
        return;
    }
    events.push_back(parse_control_request(line, project_root));
}

void rate_limits(const json::Value& line, std::vector<ParsedEvent>& events) {
    const json::Value& windows = member_or_null(member_or_null(line, "rate_limit_info"), "unifiedWindows");
    parsed::RateLimits limits;
    for (const WindowRow& row : kWindowTable) {
        if (auto window = reported_window(windows, row)) limits.windows.push_back(std::move(*window));
    }
    if (!limits.windows.empty()) events.emplace_back(std::move(limits));
}

void assistant_line(const json::Value& line, std::string_view project_root, std::string_view reply_id,
                    std::optional<std::string_view> parent, std::vector<ParsedEvent>& events) {
    const json::Value& message = member_or_null(line, "message");
    const json::Value* blocks = content_blocks(line);
    if (!parent) {
        const std::string* model = text(message, "model");
        // The CLI's own answer to a local command ("Goal set: …" to "/goal …"). Its stop reason is
        // end_turn too, but no goal check follows it (the model's turn on the goal comes next), so
        // it gives no Checking: a run that ended right after it is not a checked one.
        if (model && *model == "<synthetic>") {
            const std::string said = block_texts(blocks);
            std::string shown = orchestration::messages::send::strip_attached_list(said);
            if (!shown.empty()) events.push_back(parsed::text_delta(reply_id, shown));
            if (auto goal = goal_status_event(said)) events.emplace_back(std::move(*goal));
            return;
        }
        const std::string* stop = text(message, "stop_reason");
        if (stop && *stop == "refusal") events.push_back(refused(reply_id, member_or_null(message, "stop_details")));
    }
    if (blocks) {
        for (const json::Value& block : *blocks) {
            if (has_type(block, "tool_use")) tool_use_events(block, project_root, reply_id, parent, events);
        }
    }
    const json::Value* usage = member(message, "usage");
    const std::string* id = text(message, "id");
    if (usage && id) {
        parsed::Usage report{.key = *id,
                             .input = count(*usage, "input_tokens").value_or(0),
                             .cacheRead = count(*usage, "cache_read_input_tokens").value_or(0),
                             .cacheWrite = count(*usage, "cache_creation_input_tokens").value_or(0),
                             .output = count(*usage, "output_tokens").value_or(0),
                             .main = !parent};
        report.context = report.input + report.cacheRead + report.cacheWrite;
        events.emplace_back(std::move(report));
    }
}

void user_line(const json::Value& line, std::string_view reply_id, std::optional<std::string_view> parent,
               std::vector<ParsedEvent>& events) {
    const json::Value* blocks = content_blocks(line);
    if (blocks) {
        for (const json::Value& block : *blocks) {
            if (has_type(block, "tool_result")) events.push_back(tool_result(block, reply_id));
        }
    }
    if (parent || !is_true(line, "isSynthetic")) return;
    const json::Value& content = member_or_null(member_or_null(line, "message"), "content");
    const std::string said = content.is_string() ? content.get<std::string>() : block_texts(blocks);
    if (said.starts_with("Stop hook feedback:\n[")) events.emplace_back(parsed::GoalEvent{parsed::GoalChecked{}});
}

// The checks count of "Goal active: ...": the first word after " (", 0 when it is no number.
std::uint32_t checks_after(std::string_view rest) {
    rest = utf8::trim_space_start(rest);
    std::size_t end = 0;
    while (end < rest.size() && utf8::space_at(rest, end) == 0) ++end;
    std::string_view word = rest.substr(0, end);
    if (word.starts_with('+')) word.remove_prefix(1);
    std::uint32_t n = 0;
    if (word.empty()) return 0;
    auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), n);
    return ec == std::errc() && ptr == word.data() + word.size() ? n : 0;
}

}  // namespace

std::optional<std::string_view> stop_text(std::string_view reason) {
    static constexpr std::string_view kContext =
        "Claude stopped: the prompt exceeds the model's context window. Run /compact or start a new task.";
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kStops = {{
        {"api_error", "Claude gave up after repeated API errors."},
        {"image_error", "Claude stopped: an image in the conversation could not be processed."},
        {"model_error", "Claude stopped: the model returned an error."},
        {"blocking_limit", kContext},
        {"prompt_too_long", kContext},
        {"budget_exhausted", "Claude stopped: the turn's token budget ran out."},
        {"turn_setup_failed", "Claude could not start the turn."},
        {"rapid_refill_breaker", "Claude stopped: the context refilled too quickly after compaction."},
        {"tool_deferred_unavailable", "Claude could not resume a tool call: the tool is no longer available."},
        {"malformed_tool_use_exhausted", "Claude gave up after repeated malformed tool calls."},
        {"structured_output_retry_exhausted", "Claude could not produce the requested structured output."},
    }};
    for (const auto& [code, text] : kStops) {
        if (code == reason) return text;
    }
    return std::nullopt;
}

std::optional<parsed::GoalEvent> goal_status_event(std::string_view text) {
    if (utf8::char_count(text) < 10) return std::nullopt;
    constexpr std::string_view kSet = "Goal set: ";
    constexpr std::string_view kActive = "Goal active: ";
    if (text.starts_with(kSet)) {
        return parsed::GoalEvent{parsed::GoalObjective{
            .objective = std::string(
                utf8::trim_space(orchestration::messages::send::strip_attached_list(text.substr(kSet.size())))),
            .checks = 0}};
    }
    if (text.starts_with("Goal cleared") || text.starts_with("No goal set"))
        return parsed::GoalEvent{parsed::GoalCleared{}};
    if (!text.starts_with(kActive)) return std::nullopt;
    const std::string_view rest = text.substr(kActive.size());
    const std::string_view first = system::first_line(rest, system::CarriageReturn::BeforeFeed);
    if (const std::size_t open = first.rfind(" ("); open != std::string_view::npos) {
        return parsed::GoalEvent{parsed::GoalObjective{.objective = std::string(first.substr(0, open)),
                                                       .checks = checks_after(first.substr(open + 2))}};
    }
    parsed::GoalObjective goal{.objective = orchestration::messages::send::strip_attached_list(rest)};
    if (const std::size_t open = rest.rfind(" ("); open != std::string_view::npos) {
        goal.checks = checks_after(rest.substr(open + 2));
    }
    return parsed::GoalEvent{std::move(goal)};
}

void tool_use_events(const json::Value& block, std::string_view project_root, std::string_view reply_id,
                     std::optional<std::string_view> parent, std::vector<ParsedEvent>& events) {
    const std::string name = text_or(block, "name", "Tool");
    const json::Value& input = member_or_null(block, "input");
    std::optional<types::SubAgent> subagent;
    if (const std::string* kind = text(input, "subagent_type")) {
        subagent = types::SubAgent{.kind = *kind,
                                   .description = text_or(input, "description", ""),
                                   .model = text_opt(input, "model"),
                                   .prompt = text_opt(input, "prompt")};
    }
    ParsedEvent started =
        parsed::tool_started(reply_id, {.id = text_or(block, "id", ""),
                                        .name = name,
                                        .summary = parsed::tool_summary(input, project_root),
                                        .subagent = std::move(subagent),
                                        .parent = parent ? std::optional<std::string>(*parent) : std::nullopt});
    std::get<out::ToolStarted>(std::get<ServerEvent>(started)).tool.lines = parsed::edit_lines(name, input);
    events.push_back(std::move(started));

    if (name == "Edit" || name == "Write" || name == "MultiEdit" || name == "NotebookEdit") {
        if (const std::string* path = text(input, name == "NotebookEdit" ? "notebook_path" : "file_path")) {
            events.push_back(parsed::file_changed(reply_id, parsed::relative_path(project_root, *path)));
        }
    } else if (name == "TodoWrite") {
        out::PlanUpdated plan{.messageId = std::string(reply_id), .steps = {}};
        if (const json::Value* todos = member(input, "todos"); todos && todos->is_array()) {
            for (const json::Value& todo : *todos) {
                const std::string* status = text(todo, "status");
                plan.steps.push_back({.text = text_or(todo, "content", ""),
                                      .status = !status                    ? types::ToolStatus::Pending
                                                : *status == "completed"   ? types::ToolStatus::Done
                                                : *status == "in_progress" ? types::ToolStatus::Running
                                                                           : types::ToolStatus::Pending});
            }
        }
        events.emplace_back(ServerEvent(std::move(plan)));
    }
}

std::vector<ServerEvent> subagent_line(const json::Value& line, std::string_view project_root,
                                       std::string_view child_reply_id) {
    std::vector<ParsedEvent> events;
    const json::Value* blocks = content_blocks(line);
    const std::string* type = text(line, "type");
    if (!blocks || !type) return {};
    if (*type == "user") {
        for (const json::Value& block : *blocks) {
            if (has_type(block, "tool_result")) events.push_back(tool_result(block, child_reply_id));
        }
    } else if (*type == "assistant") {
        for (const json::Value& block : *blocks) {
            if (has_type(block, "thinking")) {
                const std::string* t = text(block, "thinking");
                if (!t || utf8::trim_space(*t).empty()) continue;
                const std::uint64_t now = system::time::now_ms();
                events.emplace_back(ServerEvent(out::Thinking{
                    .messageId = std::string(child_reply_id), .text = *t, .startedAt = now, .endedAt = now}));
            } else if (has_type(block, "tool_use")) {
                tool_use_events(block, project_root, child_reply_id, std::nullopt, events);
            } else if (has_type(block, "text")) {
                const std::string* t = text(block, "text");
                if (t && !utf8::trim_space(*t).empty()) events.push_back(parsed::text_delta(child_reply_id, *t));
            }
        }
    }
    return parsed::filter_event_list(std::move(events));
}

std::vector<ParsedEvent> parse_line(const json::Value& line, std::string_view project_root, std::string_view reply_id) {
    std::vector<ParsedEvent> events;
    const std::string* type = text(line, "type");
    if (!type || type->size() < 4 || type->size() > 16) return events;
    const std::string* parent_id = text(line, "parent_tool_use_id");
    const std::optional<std::string_view> parent =
        parent_id ? std::optional<std::string_view>(*parent_id) : std::nullopt;
    const std::string_view kind = *type;
    if (kind == "stream_event") {
        if (!parent) stream_event(line, reply_id, events);
    } else if (kind == "assistant") {
        assistant_line(line, project_root, reply_id, parent, events);
    } else if (kind == "user") {
        user_line(line, reply_id, parent, events);
    } else if (kind == "system") {
        system_line(line, parent.has_value(), events);
    } else if (kind == "result") {
        result_line(line, reply_id, events);
    } else if (kind == "control_request") {
        control_request(line, project_root, reply_id, events);
    } else if (kind == "control_response") {
        if (const std::string* id = text(member_or_null(line, "response"), "request_id")) {
            events.emplace_back(parsed::ControlResponse{*id});
        }
    } else if (kind == "rate_limit_event") {
        rate_limits(line, events);
    }
    return events;
}

}  // namespace morvellan_server::provider::claude::parse
