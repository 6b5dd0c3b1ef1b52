// The bridge's event lines as parsed events: text, tools, usage, the session, and OpenCode's
// permission, question and form requests as approvals whose handle the reply reads back.
#include "provider/parsed/events.h"

#include <utility>

#include "json/lenient.h"
#include "provider/opencode/internal/usage.h"
#include "provider/opencode/opencode.h"
#include "provider/opencode/serve.h"
#include "provider/parsed/question_option.h"
#include "provider/parsed/summary.h"
#include "utf8/space.h"

namespace morvellan_server::provider::opencode::serve {
namespace {

using namespace json::lenient;
using parsed::ParsedEvent;
using types::PermissionKind;

const std::string* non_empty_text(const json::Value& v, std::string_view name) {
    const std::string* t = text(v, name);
    return t && !t->empty() ? t : nullptr;
}

std::vector<ParsedEvent> one(ParsedEvent event) {
    std::vector<ParsedEvent> out;
    out.push_back(std::move(event));
    return out;
}

std::vector<ParsedEvent> session_events(const json::Value& event) {
    const std::string* id = text(event, "sessionID");
    if (!id) id = text(member_or_null(event, "data"), "sessionID");
    if (!id) return {};
    return one(parsed::SessionId{*id});
}

std::vector<ParsedEvent> command_events(const json::Value& event) {
    parsed::SlashCommands list;
    if (const json::Value* commands = member(event, "commands"); commands && commands->is_array()) {
        for (const json::Value& command : *commands)
            if (auto entry = slash_command_entry(command)) list.commands.push_back(std::move(*entry));
    }
    return one(std::move(list));
}

std::vector<ParsedEvent> usage_events(const json::Value& event, const json::Value& data) {
    const std::string* id = text(event, "id");
    if (!id) return {};
    return one(step_usage(*id, member_or_null(data, "tokens")));
}

std::vector<ParsedEvent> tool_called_events(const json::Value& data, std::string_view root, std::string_view reply_id) {
    const std::string* id = text(data, "id");
    const std::string* name = text(data, "name");
    if (!id || !name) return {};
    return one(parsed::tool_started(
        reply_id, {.id = *id,
                   .name = tool_name(*name),
                   .summary = parsed::summary_line(input_summary(member_or_null(data, "input"), root))}));
}

std::vector<ParsedEvent> tool_ended_events(const json::Value& data, bool failed, std::string_view root,
                                           std::string_view reply_id) {
    const std::string* id = text(data, "id");
    if (!id) return {};
    std::string_view output;
    if (failed) {
        const json::Value& error = member_or_null(data, "error");
        const std::string* message = text(error, "message");
        if (message)
            output = *message;
        else if (error.is_string())
            output = error.get_ref<const std::string&>();
    } else if (const json::Value* content = member(data, "content"); content && content->is_array()) {
        if (!content->empty())
            if (const std::string* first = text(content->front(), "text")) output = *first;
    }
    std::vector<ParsedEvent> out = one(parsed::tool_finished(reply_id, *id, failed, output));
    if (failed) return out;
    const std::string* name = text(data, "name");
    if (!name) return out;
    const json::Value& input = member_or_null(data, "input");
    if (*name == "edit" || *name == "write" || *name == "patch") {
        if (auto path = input_path(input))
            out.push_back(parsed::file_changed(reply_id, parsed::relative_path(root, *path)));
    }
    if (auto plan = todo_plan(*name, input, reply_id)) out.push_back(std::move(*plan));
    return out;
}

std::vector<ParsedEvent> permission_events(const json::Value& data) {
    const std::string* id = text(data, "id");
    if (!id) return {};
    const std::string permission = text_or(data, "action", "act");
    std::vector<std::string> resources;
    if (const json::Value* listed = member(data, "resources"); listed && listed->is_array()) {
        for (const json::Value& resource : *listed)
            if (resource.is_string()) resources.push_back(resource.get<std::string>());
    }
    std::string detail;
    for (std::size_t i = 0; i < resources.size(); ++i) {
        if (i > 0) detail += ", ";
        detail += resources[i];
    }
    return one(parsed::ApprovalRequest{
        .title = permission_title(permission),
        .detail = parsed::summary_line(detail),
        .target = permission_call(permission, resources),
        .replyKey = {{"kind", "permission"}, {"requestID", *id}},
    });
}

std::vector<ParsedEvent> question_events(const json::Value& data) {
    const std::string* id = text(data, "id");
    if (!id) return {};
    std::vector<types::Question> questions;
    json::Value ids = json::Value::array();
    if (const json::Value* asked = member(data, "questions"); asked && asked->is_array()) {
        for (const json::Value& question : *asked) {
            questions.push_back(question_from_opencode(question, questions.size()));
            ids.push_back(questions.back().id);
        }
    }
    std::string detail = questions.empty() ? std::string() : questions.front().question;
    return one(parsed::ApprovalRequest{
        .title = "Question",
        .detail = std::move(detail),
        .questions = std::move(questions),
        .replyKey = {{"kind", "question"}, {"questions", std::move(ids)}, {"requestID", *id}},
    });
}

std::vector<ParsedEvent> form_events(const json::Value& data) {
    const json::Value& form = member_or_null(data, "form");
    const std::string* id = text(form, "id");
    if (!id) return {};
    std::vector<types::Question> questions;
    json::Value fields = json::Value::array();
    for (const json::Value* field : visible_form_fields(form)) {
        questions.push_back(question_from_form_field(*field));
        fields.push_back(form_field_entry(*field));
    }
    std::string detail = questions.empty() ? std::string() : questions.front().question;
    return one(parsed::ApprovalRequest{
        .title = "Question",
        .detail = std::move(detail),
        .questions = std::move(questions),
        .replyKey = {{"fields", std::move(fields)}, {"kind", "form"}, {"requestID", *id}},
    });
}

std::vector<types::QuestionOption> options_of(const json::Value& holder) {
    std::vector<types::QuestionOption> options;
    if (const json::Value* listed = member(holder, "options"); listed && listed->is_array()) {
        options.reserve(listed->size());
        for (const json::Value& option : *listed) options.push_back(parsed::next_question_option(option));
    }
    return options;
}

}  // namespace

std::vector<ParsedEvent> parse_event(const json::Value& event, const turn::ParseContext& context,
                                     std::string_view reply_id) {
    const std::string* type_text = text(event, "type");
    if (!type_text) return {};
    const std::string_view type = *type_text;
    const json::Value& data = member_or_null(event, "data");
    if (type == "session.text.delta" || type == "session.reasoning.delta") {
        const std::string* delta = non_empty_text(data, "delta");
        if (!delta) return {};
        return one(type == "session.text.delta" ? parsed::text_delta(reply_id, *delta)
                                                : parsed::reasoning_delta(reply_id, *delta));
    }
    if (type == "session.tool.called") return tool_called_events(data, context.project_folder, reply_id);
    if (type == "session.tool.success") return tool_ended_events(data, false, context.project_folder, reply_id);
    if (type == "session.tool.failed") return tool_ended_events(data, true, context.project_folder, reply_id);
    if (type == "session.step.ended") return usage_events(event, data);
    if (type == "bridge.session") return session_events(event);
    if (type == "bridge.session_lost") return one(parsed::SessionLost{});
    if (type == "bridge.steered") return one(parsed::SteerAccepted{});
    if (type == "bridge.steer_rejected") return one(parsed::SteerRefused{error_text(event)});
    if (type == "bridge.commands") return command_events(event);
    if (type == "bridge.error" || type == "session.execution.failed") return one(parsed::Error{error_text(event)});
    if (type == "session.compaction.started") return one(parsed::Compacting{});
    if (type == "permission.asked" || type == "permission.v2.asked") return permission_events(data);
    if (type == "question.asked" || type == "question.v2.asked") return question_events(data);
    if (type == "form.created") return form_events(data);
    return {};
}

std::string error_text(const json::Value& event) {
    if (const std::string* message = text(event, "message")) return *message;
    const json::Value& error = member_or_null(member_or_null(event, "data"), "error");
    if (const std::string* message = text(error, "message")) return *message;
    if (const std::string* message = text(member_or_null(error, "data"), "message")) return *message;
    if (error.is_string()) return error.get<std::string>();
    return std::string(kReportedAnError);
}

std::string permission_title(std::string_view permission) {
    if (permission == "edit") return "Edit files";
    if (permission == "bash" || permission == "shell") return "Run a command";
    if (permission == "webfetch" || permission == "websearch") return "Use the web";
    if (permission == "external_directory") return "Work outside the folder";
    return std::string(permission);
}

std::optional<parsed::Target> permission_call(std::string_view permission, const std::vector<std::string>& resources) {
    std::optional<PermissionKind> kind;
    if (permission == "edit") kind = PermissionKind::Edit;
    if (permission == "bash" || permission == "shell") kind = PermissionKind::Command;
    if (permission == "external_directory") kind = PermissionKind::Folder;
    if (permission == "webfetch") kind = PermissionKind::Web;
    if (!kind) {
        if (permission == "doom_loop" || permission.find('_') == std::string_view::npos) return std::nullopt;
        return parsed::Target{.kind = PermissionKind::Mcp, .items = {std::string(permission)}};
    }
    parsed::Target call{.kind = *kind};
    for (const auto& resource : resources)
        if (!utf8::trim_space(resource).empty()) call.items.push_back(resource);
    return call;
}

std::optional<std::string> input_path(const json::Value& input) {
    if (const std::string* path = text(input, "path")) return *path;
    return text_opt(input, "filePath");
}

std::string input_summary(const json::Value& input, std::string_view root) {
    if (auto path = input_path(input)) return parsed::relative_path(root, *path);
    return parsed::tool_summary(input, root);
}

std::vector<const json::Value*> visible_form_fields(const json::Value& form) {
    std::vector<const json::Value*> visible;
    const json::Value* fields = member(form, "fields");
    if (!fields || !fields->is_array()) return visible;
    for (const json::Value& field : *fields)
        if (text(field, "key") && !is_true(field, "hidden")) visible.push_back(&field);
    return visible;
}

types::Question question_from_opencode(const json::Value& question, std::size_t index) {
    return {.id = "q" + std::to_string(index),
            .header = text_or(question, "header", ""),
            .question = text_or(question, "question", ""),
            .options = options_of(question),
            .multiSelect = is_true(question, "multiple")};
}

types::Question question_from_form_field(const json::Value& field) {
    const std::string* asked = text(field, "description");
    if (!asked) asked = text(field, "title");
    const std::string* type = text(field, "type");
    return {.id = text_or(field, "key", ""),
            .header = text_or(field, "title", ""),
            .question = asked ? *asked : std::string(),
            .options = options_of(field),
            .multiSelect = type && *type == "multiselect"};
}

json::Value form_field_entry(const json::Value& field) {
    return {{"key", member_or_null(field, "key")}, {"type", member_or_null(field, "type")}};
}

std::optional<types::ProviderSlashCommand> slash_command_entry(const json::Value& command) {
    const std::string* name = text(command, "name");
    if (!name) return std::nullopt;
    const std::string_view trimmed = utf8::trim_space(*name);
    if (trimmed.empty()) return std::nullopt;
    types::ProviderSlashCommand entry{.name = std::string(trimmed)};
    if (const std::string* description = text(command, "description")) {
        const std::string_view kept = utf8::trim_space(*description);
        if (!kept.empty()) entry.description = std::string(kept);
    }
    return entry;
}

}  // namespace morvellan_server::provider::opencode::serve
