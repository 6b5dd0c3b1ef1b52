// The lines written to the bridge: the turn's request, steering, and the replies to its requests.
#include <utility>

#include "json/lenient.h"
#include "provider/opencode/serve.h"
#include "provider/probe/locator.h"
#include "provider/turn/message_text.h"
#include "utf8/space.h"
#include "utf8/utf8.h"

namespace morvellan_server::provider::opencode::serve {
namespace {

using namespace json::lenient;
using types::AccessMode;

json::Value optional_text(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

json::Value image_paths(const std::vector<types::Attachment>& attachments) {
    json::Value files = json::Value::array();
    for (const auto& attachment : attachments)
        if (attachment.kind == types::AttachmentKind::Image) files.push_back(attachment.path);
    return files;
}

json::Value rule(std::string_view action, std::string_view effect) {
    return {{"action", std::string(action)}, {"effect", std::string(effect)}, {"resource", "*"}};
}

// Every tool asks unless the access mode lets everything through; the user's own rules are applied
// when OpenCode asks.
json::Value permission_rules(AccessMode mode, bool plan_mode) {
    json::Value rules = json::Value::array();
    if (mode == AccessMode::Auto || mode == AccessMode::FullAccess) rules.push_back(rule("*", "allow"));
    for (std::string_view action : {"edit", "shell", "external_directory", "webfetch", "*_*"})
        rules.push_back(rule(action, "ask"));
    rules.push_back(rule("doom_loop", "allow"));
    if (plan_mode) rules.push_back(rule("edit", "deny"));
    return rules;
}

const std::vector<std::string>* answers_of(const types::Answers& answers, const std::string& key) {
    auto it = answers.find(key);
    return it == answers.end() ? nullptr : &it->second;
}

std::string joined(const std::vector<std::string>& texts) {
    std::string text;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) text += ", ";
        text += texts[i];
    }
    return text;
}

json::Value form_answer(const json::Value& handle, const types::Answers& answers) {
    json::Value answer = json::Value::object();
    const json::Value* fields = member(handle, "fields");
    if (!fields || !fields->is_array()) return answer;
    for (const json::Value& field : *fields) {
        const std::string* key = text(field, "key");
        if (!key) continue;
        const auto* given = answers_of(answers, *key);
        if (!given || given->empty()) continue;
        const std::string* type = text(field, "type");
        answer[*key] = type && *type == "multiselect" ? json::Value(*given) : json::Value(joined(*given));
    }
    return answer;
}

json::Value question_answers(const json::Value& handle, const types::Answers& answers) {
    json::Value all = json::Value::array();
    const json::Value* ids = member(handle, "questions");
    if (!ids || !ids->is_array()) return all;
    for (const json::Value& id : *ids) {
        if (!id.is_string()) continue;
        const auto* given = answers_of(answers, id.get_ref<const std::string&>());
        all.push_back(given ? json::Value(*given) : json::Value::array());
    }
    return all;
}

}  // namespace

std::optional<SlashCommand> slash_command(std::string_view message) {
    const std::string_view trimmed = utf8::trim_space(message);
    if (!trimmed.starts_with('/')) return std::nullopt;
    std::size_t end = 1;
    std::size_t space = 0;
    while (end < trimmed.size() && (space = utf8::space_at(trimmed, end)) == 0) ++end;
    const std::string_view name = trimmed.substr(1, end - 1);
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    const std::string_view rest = end < trimmed.size() ? trimmed.substr(end + space) : std::string_view();
    return SlashCommand{std::string(name), std::string(utf8::trim_space_start(rest))};
}

std::string start_turn(const turn::LaunchInput& input) {
    const auto bin = probe::opencode_path();
    json::Value command;
    if (input.attachments.empty()) {
        if (auto found = slash_command(input.text)) command = {{"name", found->name}, {"text", found->text}};
    }
    const json::Value request = {
        {"agent", input.plan_mode ? "plan" : "build"},
        {"bin", bin ? utf8::lossy(bin->native()) : std::string()},
        {"command", std::move(command)},
        {"compactWindow", input.compact_window},
        {"effort", optional_text(input.effort)},
        {"files", image_paths(input.attachments)},
        {"model", optional_text(input.model)},
        {"permissions", permission_rules(input.access_mode, input.plan_mode)},
        {"root", input.cwd},
        {"sessionId", optional_text(input.session_id)},
        {"systemPrompt", optional_text(input.system_prompt)},
        {"text", turn::text_with_attachments(input.text, input.attachments)},
    };
    return json::write_text(request);
}

std::string send_steer(std::string_view text, const std::vector<types::Attachment>& attachments) {
    const json::Value line = {{"files", image_paths(attachments)}, {"text", std::string(text)}, {"type", "steer"}};
    return json::write_text(line);
}

std::string answer_request(const json::Value& handle, bool allowed, const types::Answers& answers) {
    const json::Value request_id = member_or_null(handle, "requestID");
    const std::string* kind = text(handle, "kind");
    json::Value line;
    if (kind && *kind == "form") {
        line = allowed ? json::Value{{"answer", form_answer(handle, answers)}, {"type", "form"}}
                       : json::Value{{"type", "form_cancel"}};
    } else if (kind && *kind == "question") {
        line = allowed ? json::Value{{"answers", question_answers(handle, answers)}, {"type", "question"}}
                       : json::Value{{"type", "question_reject"}};
    } else {
        line = {{"decision", allowed ? "once" : "reject"}, {"type", "permission"}};
    }
    line["requestID"] = request_id;
    return json::write_text(line);
}

}  // namespace morvellan_server::provider::opencode::serve
