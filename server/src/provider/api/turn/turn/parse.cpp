// Reading the bridge's event lines into parsed events.
#include <array>
#include <cstdint>
#include <limits>
#include <utility>

#include "harness/tools/describe/display_name.h"
#include "json/codec.h"
#include "json/lenient.h"
#include "provider/api/turn/turn.h"
#include "provider/parsed/events.h"
#include "provider/parsed/non_blank.h"
#include "provider/parsed/summary.h"

namespace morvellan_server::provider::api::turn {
namespace {

namespace lenient = json::lenient;
using parsed::ParsedEvent;
using parsed::ServerEvent;

enum class Kind : std::uint8_t {
    Text,
    Reasoning,
    Tool,
    ToolDone,
    Plan,
    Todos,
    Check,
    Approval,
    Question,
    McpCall,
    Usage,
    Retry,
    Error,
    Session,
    SessionLost,
    Steered,
    Commands,
    Compacting,
    Compacted,
};

// Text deltas come most often, so they are tried first.
constexpr std::array<std::pair<std::string_view, Kind>, 19> kKinds{{
    {"api.text", Kind::Text},           {"api.reasoning", Kind::Reasoning}, {"api.tool", Kind::Tool},
    {"api.tool_done", Kind::ToolDone},  {"api.usage", Kind::Usage},         {"api.plan", Kind::Plan},
    {"api.todos", Kind::Todos},         {"api.check", Kind::Check},         {"api.approval", Kind::Approval},
    {"api.question", Kind::Question},   {"api.mcp_call", Kind::McpCall},    {"api.retry", Kind::Retry},
    {"api.error", Kind::Error},         {"api.session", Kind::Session},     {"api.session_lost", Kind::SessionLost},
    {"api.steered", Kind::Steered},     {"api.commands", Kind::Commands},   {"api.compacting", Kind::Compacting},
    {"api.compacted", Kind::Compacted},
}};

std::optional<Kind> kind_of(const json::Value& line) {
    const std::string* type = lenient::text(line, "type");
    if (type == nullptr) return std::nullopt;
    for (const auto& [name, kind] : kKinds)
        if (name == *type) return kind;
    return std::nullopt;
}

std::string text(const json::Value& line, std::string_view name) { return lenient::text_or(line, name, ""); }

std::string_view text_view(const json::Value& line, std::string_view name) {
    const std::string* t = lenient::text(line, name);
    return t ? std::string_view(*t) : std::string_view();
}

json::Value copied(const json::Value& line, std::string_view name) { return lenient::member_or_null(line, name); }

json::Value reply_key(const json::Value& line) { return json::Value{{"id", copied(line, "id")}}; }

// A count that fits 32 bits, else the default.
std::uint32_t count32(const json::Value& line, std::string_view name, std::uint32_t otherwise) {
    const auto n = lenient::count(line, name);
    if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return otherwise;
    return static_cast<std::uint32_t>(*n);
}

const json::Value* array_member(const json::Value& line, std::string_view name) {
    const json::Value* m = lenient::member(line, name);
    return m && m->is_array() ? m : nullptr;
}

std::optional<parsed::Target> call_of(const json::Value& line) {
    const auto kind = permission_kind(copied(line, "kind"));
    if (!kind) return std::nullopt;
    return permission_call(line, *kind);
}

ParsedEvent approval_event(const json::Value& line) {
    return parsed::ApprovalRequest{
        text(line, "title"), parsed::summary_line(text_view(line, "detail")), {}, call_of(line), reply_key(line)};
}

ParsedEvent question_event(const json::Value& line) {
    parsed::ApprovalRequest request;
    request.title = "Question";
    if (const json::Value* questions = array_member(line, "questions"))
        for (const auto& element : *questions) request.questions.push_back(next_question(element));
    if (!request.questions.empty()) request.detail = request.questions.front().question;
    request.replyKey = reply_key(line);
    return request;
}

ParsedEvent usage_event(const json::Value& line) {
    const auto tokens = [&](std::string_view name) { return lenient::count(line, name).value_or(0); };
    parsed::Usage usage;
    usage.key = text(line, "id");
    usage.input = tokens("input");
    usage.cacheRead = tokens("cacheRead");
    usage.cacheWrite = tokens("cacheWrite");
    usage.output = tokens("output");
    usage.context = tokens("context");
    usage.main = true;
    return usage;
}

std::vector<ParsedEvent> tool_done_events(const json::Value& line, std::string_view reply) {
    std::vector<ParsedEvent> events;
    events.push_back(parsed::tool_finished(reply, text_view(line, "id"), lenient::is_true(line, "error"),
                                           text_view(line, "output")));
    if (const std::string* path = lenient::text(line, "path")) events.push_back(parsed::file_changed(reply, *path));
    return events;
}

std::vector<ParsedEvent> todos_event(const json::Value& line, std::string_view reply) {
    events::PlanUpdated plan;
    plan.messageId = std::string(reply);
    if (const json::Value* steps = array_member(line, "steps"))
        for (const auto& step : *steps) plan.steps.push_back(next_plan_step(step));
    return {ServerEvent(std::move(plan))};
}

std::vector<ParsedEvent> commands_event(const json::Value& line) {
    parsed::SlashCommands commands;
    if (const json::Value* listed = array_member(line, "commands"))
        for (const auto& element : *listed)
            if (auto command = slash_command(element)) commands.commands.push_back(std::move(*command));
    return {std::move(commands)};
}

}  // namespace

std::optional<types::PermissionKind> permission_kind(const json::Value& kind) {
    auto read = json::from_value<types::PermissionKind>(kind);
    if (!read) return std::nullopt;
    return *read;
}

parsed::Target permission_call(const json::Value& line, types::PermissionKind kind) {
    parsed::Target target;
    target.kind = kind;
    if (const json::Value* resources = array_member(line, "resources"))
        for (const auto& resource : *resources)
            if (resource.is_string())
                for (auto& kept : parsed::non_blank_list(resource.get<std::string>()))
                    target.items.push_back(std::move(kept));
    return target;
}

ParsedEvent check_event(const json::Value& line) {
    const auto kind = permission_kind(copied(line, "kind"));
    // Nothing here can judge a call of no known kind, so the user is asked rather than the call let
    // through unchecked.
    if (!kind) return approval_event(line);
    return parsed::AutoResolved{text(line, "title"), parsed::summary_line(text_view(line, "detail")),
                                permission_call(line, *kind), reply_key(line)};
}

types::PlanStep next_plan_step(const json::Value& step) {
    const std::string_view status = text_view(step, "status");
    types::PlanStep out;
    out.text = text(step, "text");
    if (status == "done" || status == "completed")
        out.status = types::ToolStatus::Done;
    else if (status == "running" || status == "in_progress")
        out.status = types::ToolStatus::Running;
    else
        out.status = types::ToolStatus::Pending;
    return out;
}

types::Question next_question(const json::Value& question) {
    types::Question out;
    out.id = text(question, "id");
    out.header = text(question, "header");
    out.question = text(question, "question");
    if (const json::Value* options = array_member(question, "options"))
        for (const auto& option : *options) out.options.push_back({text(option, "label"), text(option, "description")});
    out.multiSelect = lenient::is_true(question, "multiSelect");
    return out;
}

std::optional<types::ProviderSlashCommand> slash_command(const json::Value& command) {
    const std::string* name = lenient::text(command, "name");
    if (name == nullptr) return std::nullopt;
    return types::ProviderSlashCommand{*name, lenient::text_opt(command, "description")};
}

std::vector<ParsedEvent> parse_line(const json::Value& line, const provider::turn::ParseContext&,
                                    std::string_view reply_id) {
    const auto kind = kind_of(line);
    if (!kind) return {};
    switch (*kind) {
        case Kind::Text: return {parsed::text_delta(reply_id, text_view(line, "delta"))};
        case Kind::Reasoning: return {parsed::reasoning_delta(reply_id, text_view(line, "delta"))};
        case Kind::Tool:
            return {
                parsed::tool_started(reply_id, {.id = text(line, "id"),
                                                .name = harness::tools::describe::display_name(text_view(line, "name")),
                                                .summary = text(line, "summary")})};
        case Kind::ToolDone: return tool_done_events(line, reply_id);
        case Kind::Plan: return {ServerEvent(events::PlanProposed{std::string(reply_id), text(line, "text")})};
        case Kind::Todos: return todos_event(line, reply_id);
        case Kind::Check: return {check_event(line)};
        case Kind::Approval: return {approval_event(line)};
        case Kind::Question: return {question_event(line)};
        case Kind::McpCall:
            return {parsed::JobRequest{text(line, "server"), text(line, "tool"), copied(line, "id"),
                                       copied(line, "arguments")}};
        case Kind::Usage: return {usage_event(line)};
        case Kind::Retry:
            return {parsed::Retrying{text(line, "reason"), count32(line, "attempt", 1), count32(line, "max", 3)}};
        case Kind::Error: return {parsed::Error{text(line, "message")}};
        case Kind::Session: return {parsed::SessionId{text(line, "id")}};
        case Kind::SessionLost: return {parsed::SessionLost{}};
        case Kind::Steered: return {parsed::SteerAccepted{}};
        case Kind::Commands: return commands_event(line);
        case Kind::Compacting: return {parsed::Compacting{}};
        case Kind::Compacted: return {parsed::Compacted{lenient::text_opt(line, "summary")}};
    }
    return {};
}

}  // namespace morvellan_server::provider::api::turn
