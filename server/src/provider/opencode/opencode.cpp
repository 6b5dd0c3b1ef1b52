#include "provider/opencode/opencode.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "json/lenient.h"
#include "provider/opencode/internal/usage.h"
#include "provider/opencode/serve.h"
#include "provider/opencode/version.h"
#include "provider/parsed/events.h"
#include "provider/parsed/summary.h"
#include "provider/probe/locator.h"
#include "provider/probe/runner.h"
#include "provider/turn/message_text.h"
#include "system/lines.h"
#include "system/process/command.h"
#include "utf8/space.h"

namespace morvellan_server::provider::opencode {
namespace {

using namespace json::lenient;
namespace out = events;
using parsed::ParsedEvent;
using parsed::ServerEvent;

constexpr std::string_view kSessionNotFound = "Session not found";

// One argument "<flag><value>", refused when it would not fit.
Status push_option(std::vector<std::string>& args, std::string_view flag, std::string_view value) {
    if (flag.size() + value.size() > system::process::kMaxArgString)
        return fail("The value of " + std::string(flag.substr(0, flag.size() - 1)) +
                    " is too long to hand to the OpenCode CLI (" + std::to_string(value.size()) + " bytes; at most " +
                    std::to_string(system::process::kMaxArgString - flag.size()) + ")");
    std::string arg(flag);
    arg += value;
    args.push_back(std::move(arg));
    return {};
}

// The part's text when it is not blank, borrowed from the line.
const std::string* shown_text(const json::Value& part) {
    const std::string* piece = text(part, "text");
    return piece && !utf8::trim_space(*piece).empty() ? piece : nullptr;
}

void step_start_events(const json::Value& line, const turn::ParseContext& context, std::vector<ParsedEvent>& out) {
    const std::string* id = text(line, "sessionID");
    if (!id || (context.session_id && *context.session_id == *id)) return;
    out.push_back(parsed::SessionId{*id});
}

void step_finish_events(const json::Value& part, std::vector<ParsedEvent>& out) {
    const json::Value* tokens = member(part, "tokens");
    const std::string* id = text(part, "id");
    if (!tokens || tokens->is_null() || !id) return;
    out.push_back(step_usage(*id, *tokens));
}

void error_events(const json::Value& line, std::vector<ParsedEvent>& out) {
    const json::Value& error = member_or_null(line, "error");
    const std::string* name = text(error, "name");
    if (name && *name == "MessageAbortedError") return;
    const std::string* message = text(member_or_null(error, "data"), "message");
    if (!message) message = text(error, "message");
    if (!message) message = name;
    out.push_back(parsed::Error{message ? *message : std::string(serve::kReportedAnError)});
}

std::vector<ParsedEvent> run_form_events(const json::Value& line, const turn::ParseContext& context,
                                         std::string_view reply_id) {
    std::vector<ParsedEvent> out;
    const std::string* type = text(line, "type");
    if (!type) return out;
    const json::Value& part = member_or_null(line, "part");
    if (*type == "text") {
        if (const std::string* piece = shown_text(part)) out.push_back(parsed::text_delta(reply_id, *piece));
    } else if (*type == "reasoning") {
        if (const std::string* piece = shown_text(part)) out.push_back(parsed::reasoning_delta(reply_id, *piece));
    } else if (*type == "tool_use") {
        out = tool_use_events(part, context.project_folder, reply_id);
    } else if (*type == "step_start") {
        step_start_events(line, context, out);
    } else if (*type == "step_finish") {
        step_finish_events(part, out);
    } else if (*type == "error") {
        error_events(line, out);
    }
    return out;
}

// The text without terminal escape sequences (CSI "ESC [ … final", OSC "ESC ] … BEL or ESC \", and
// two-byte "ESC x").
std::string without_escapes(std::string_view text) {
    std::string kept;
    kept.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] != '\x1b') {
            kept.push_back(text[i++]);
            continue;
        }
        if (i + 1 >= text.size()) break;
        const char kind = text[i + 1];
        i += 2;
        if (kind == '[') {
            while (i < text.size() && !(text[i] >= '@' && text[i] <= '~')) ++i;
            ++i;
        } else if (kind == ']') {
            while (i < text.size() && text[i] != '\a' && !(text[i] == '\x1b' && i + 1 < text.size())) ++i;
            i += i < text.size() && text[i] == '\x1b' ? 2 : 1;
        }
    }
    return kept;
}

}  // namespace

Result<std::vector<std::string>> launch_args(const turn::LaunchInput& input) {
    if (launch_major(input) >= 2) return std::vector<std::string>{"--opencode-bridge"};
    std::string message = turn::text_with_attachments(input.text, input.attachments);
    if (message.size() > system::process::kMaxArgString)
        return fail("The message is too long to hand to the OpenCode CLI (" + std::to_string(message.size()) +
                    " bytes; at most " + std::to_string(system::process::kMaxArgString) + ")");
    std::vector<std::string> args{"run", "--format", "json", "--thinking"};
    if (input.access_mode == types::AccessMode::FullAccess) args.emplace_back("--auto");
    if (input.plan_mode) args.emplace_back("--agent=plan");
    if (input.session_id) MV_TRY(push_option(args, "--session=", *input.session_id));
    if (input.model) MV_TRY(push_option(args, "--model=", *input.model));
    if (input.effort) MV_TRY(push_option(args, "--variant=", *input.effort));
    for (const auto& attachment : input.attachments)
        if (attachment.kind == types::AttachmentKind::Image) MV_TRY(push_option(args, "--file=", attachment.path));
    args.emplace_back("--");
    args.push_back(std::move(message));
    return args;
}

std::vector<ParsedEvent> parse_line(const json::Value& line, const turn::ParseContext& context,
                                    std::string_view reply_id) {
    // The form the process was launched in, not a version read per line (a stat each).
    if ((context.launch ? launch_major(*context.launch) : cli_version()) >= 2)
        return serve::parse_event(line, context, reply_id);
    return run_form_events(line, context, reply_id);
}

std::vector<ParsedEvent> tool_use_events(const json::Value& part, std::string_view project_root,
                                         std::string_view reply_id) {
    std::vector<ParsedEvent> out;
    const std::string* id = text(part, "callID");
    if (!id) id = text(part, "id");
    const std::string* tool = text(part, "tool");
    if (!id || !tool) return out;
    const json::Value& state = member_or_null(part, "state");
    const json::Value& input = member_or_null(state, "input");
    const std::string* raw_path = text(input, "filePath");
    if (!raw_path) raw_path = text(input, "path");
    const std::optional<std::string> path =
        raw_path ? std::optional<std::string>(parsed::relative_path(project_root, *raw_path)) : std::nullopt;
    const std::string summary = path ? parsed::summary_line(*path) : parsed::tool_summary(input, project_root);

    ParsedEvent started = parsed::tool_started(reply_id, {.id = *id, .name = tool_name(*tool), .summary = summary});
    if (auto start = count(member_or_null(state, "time"), "start"))
        std::get<out::ToolStarted>(std::get<ServerEvent>(started)).tool.startedAt = *start;
    out.push_back(std::move(started));

    const std::string* status = text(state, "status");
    const bool failed = status && *status == "error";
    const std::string* output = text(state, failed ? "error" : "output");
    out.push_back(parsed::tool_finished(reply_id, *id, failed, output ? std::string_view(*output) : ""));
    if (failed) return out;
    if (path && (*tool == "edit" || *tool == "write" || *tool == "patch"))
        out.push_back(parsed::file_changed(reply_id, *path));
    if (auto plan = todo_plan(*tool, input, reply_id)) out.push_back(std::move(*plan));
    return out;
}

std::string tool_name(std::string_view opencode_tool) {
    static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
        {"read", "Read"},       {"edit", "Edit"},         {"patch", "Edit"},          {"write", "Write"},
        {"bash", "Bash"},       {"shell", "Bash"},        {"glob", "Glob"},           {"grep", "Grep"},
        {"list", "LS"},         {"task", "Task"},         {"subagent", "Task"},       {"skill", "Skill"},
        {"execute", "Execute"}, {"webfetch", "WebFetch"}, {"websearch", "WebSearch"}, {"todowrite", "TodoWrite"},
    };
    for (const auto& [from, to] : kNames)
        if (from == opencode_tool) return std::string(to);
    return std::string(opencode_tool);
}

std::optional<ParsedEvent> todo_plan(std::string_view opencode_tool, const json::Value& input,
                                     std::string_view reply_id) {
    if (opencode_tool != "todowrite") return std::nullopt;
    std::vector<types::PlanStep> steps;
    if (const json::Value* todos = member(input, "todos"); todos && todos->is_array()) {
        steps.reserve(todos->size());
        for (const json::Value& todo : *todos) {
            const std::string* status = text(todo, "status");
            types::ToolStatus state = types::ToolStatus::Pending;
            if (status && *status == "completed") state = types::ToolStatus::Done;
            if (status && *status == "in_progress") state = types::ToolStatus::Running;
            steps.push_back({.text = text_or(todo, "content", ""), .status = state});
        }
    }
    return ParsedEvent(ServerEvent(out::PlanUpdated{.messageId = std::string(reply_id), .steps = std::move(steps)}));
}

std::optional<std::string> part_text(const json::Value& part) {
    const std::string* piece = shown_text(part);
    if (!piece) return std::nullopt;
    return *piece;
}

bool session_lost_at_end(std::string_view error_tail, bool any_line_parsed, const turn::LaunchInput& launch) {
    if (any_line_parsed || !launch.session_id) return false;
    const std::string plain = without_escapes(error_tail);
    std::string_view rest = utf8::trim_space_end(plain);
    const std::size_t line_start = rest.find_last_of('\n');
    const std::string_view last = line_start == std::string_view::npos ? rest : rest.substr(line_start + 1);
    return utf8::trim_space(last).ends_with(kSessionNotFound);
}

std::vector<cli_info::ModelOption> list_models() {
    std::error_code ec;
    std::filesystem::path here = std::filesystem::current_path(ec);
    if (ec) here = "/";
    auto output = probe::run_cli_in(types::AgentKind::OpenCode, {"models"}, here, probe_deadline());
    std::vector<cli_info::ModelOption> models;
    if (!output || !output->success) return models;
    for (std::string_view raw : system::Lines(output->stdout_text)) {
        const std::string_view line = utf8::trim_space(raw);
        if (line.find('/') == std::string_view::npos) continue;
        bool blank_inside = false;
        for (std::size_t i = 0; i < line.size() && !blank_inside; ++i) blank_inside = utf8::space_at(line, i) > 0;
        if (blank_inside) continue;
        models.push_back({.id = std::string(line), .label = std::string(line)});
    }
    return models;
}

void cli_detail(probe::AgentStatus& status) {
    status.signedIn = probe::opencode_path().has_value();
    status.detail = status.signedIn ? "Using the OpenCode CLI — run `opencode auth login` to add providers"
                                    : "OpenCode CLI is not installed";
}

namespace bridge {

std::vector<std::string> command_names(const json::Value& commands) {
    std::vector<std::string> names;
    if (!commands.is_array()) return names;
    for (const json::Value& command : commands)
        if (const std::string* name = text(command, "name")) names.push_back(*name);
    return names;
}

}  // namespace bridge

}  // namespace morvellan_server::provider::opencode
