#include "provider/claude/parse/requests.h"

#include "json/lenient.h"
#include "permissions/classify.h"
#include "provider/parsed/summary.h"

namespace morvellan_server::provider::claude::parse {

using namespace json::lenient;
namespace {

parsed::ParsedEvent refusal(const json::Value& line) {
    return parsed::StdinReply{json::write_text(json::Value{
        {"response",
         {{"error", "Not supported by Morvellan"},
          {"request_id", member_or_null(line, "request_id")},
          {"subtype", "error"}}},
        {"type", "control_response"},
    })};
}

}  // namespace

std::vector<types::Question> read_questions(const json::Value& input) {
    std::vector<types::Question> questions;
    const json::Value* list = member(input, "questions");
    if (!list || !list->is_array()) return questions;
    for (const json::Value& element : *list) {
        const std::string* question = text(element, "question");
        if (!question) continue;
        types::Question q;
        q.id = *question;
        q.question = *question;
        q.header = text_or(element, "header", "");
        if (const json::Value* options = member(element, "options"); options && options->is_array()) {
            for (const json::Value& option : *options) {
                const std::string* label = text(option, "label");
                if (!label) continue;
                q.options.push_back({.label = *label, .description = text_or(option, "description", "")});
            }
        }
        q.multiSelect = is_true(element, "multiSelect");
        questions.push_back(std::move(q));
    }
    return questions;
}

parsed::ParsedEvent parse_control_request(const json::Value& line, std::string_view project_root) {
    const json::Value& request = member_or_null(line, "request");
    const std::string* subtype = text(request, "subtype");
    if (!subtype || *subtype != "can_use_tool") return refusal(line);

    const std::string tool = text_or(request, "tool_name", "a tool");
    const json::Value& input = member_or_null(request, "input");
    parsed::ApprovalRequest approval;
    approval.replyKey = {{"input", input}, {"request_id", member_or_null(line, "request_id")}};

    if (tool == "AskUserQuestion") {
        approval.title = "Question";
        approval.questions = read_questions(input);
        if (!approval.questions.empty()) approval.detail = approval.questions.front().question;
        return approval;
    }
    if (tool == "Bash") {
        approval.title = "Run command";
    } else if (tool == "Edit" || tool == "Write" || tool == "MultiEdit" || tool == "NotebookEdit") {
        approval.title = "Edit file";
    } else {
        approval.title = "Use " + text_or(request, "display_name", tool);
    }
    approval.detail = parsed::tool_summary(input, project_root);
    if (approval.detail.empty()) approval.detail = parsed::summary_line(text_or(request, "description", ""));
    if (auto call = permissions::classify_claude_tool(tool, input, project_root, request)) {
        approval.target = parsed::Target{.kind = call->kind, .items = std::move(call->resources)};
    }
    return approval;
}

}  // namespace morvellan_server::provider::claude::parse
