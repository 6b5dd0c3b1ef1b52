#include "provider/claude/input/input.h"

#include "json/lenient.h"
#include "json/text.h"
#include "system/uuid.h"

namespace morvellan_server::provider::claude::input {
namespace {

std::string control_request(json::Value request, std::string request_id) {
    return json::write_text(json::Value{
        {"request", std::move(request)},
        {"request_id", std::move(request_id)},
        {"type", "control_request"},
    });
}

std::string_view permission_mode(const LaunchSetup& setup) {
    if (setup.plan_mode) return "plan";
    switch (setup.access_mode) {
        case types::AccessMode::Supervised: return "manual";
        case types::AccessMode::AutoAcceptEdits: return "acceptEdits";
        case types::AccessMode::Auto: return "auto";
        case types::AccessMode::FullAccess: return "bypassPermissions";
    }
    return "manual";
}

}  // namespace

bool is_session_id(std::string_view id) {
    if (id.empty() || id.front() == '-') return false;
    for (char c : id) {
        const bool fits =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!fits) return false;
    }
    return true;
}

Result<std::vector<std::string>> process_args(const LaunchSetup& setup) {
    std::vector<std::string> args = {"-p",
                                     "--input-format",
                                     "stream-json",
                                     "--output-format",
                                     "stream-json",
                                     "--verbose",
                                     "--include-partial-messages",
                                     "--forward-subagent-text",
                                     "--permission-mode",
                                     std::string(permission_mode(setup)),
                                     "--permission-prompt-tool",
                                     "stdio"};
    if (setup.session_id) {
        if (!is_session_id(*setup.session_id)) {
            return fail("Cannot resume the Claude Code session " + json::debug_quoted(*setup.session_id) +
                        ": a session id is made of letters, digits, \"-\" and \"_\" and does not start with \"-\"");
        }
        args.insert(args.end(), {"--resume", *setup.session_id});
    }
    if (setup.model) args.insert(args.end(), {"--model", *setup.model});
    if (setup.effort) args.insert(args.end(), {"--effort", *setup.effort});
    return args;
}

std::string user_message(std::string_view text, const std::vector<Image>& images,
                         std::optional<std::string_view> priority) {
    json::Value content = json::Value::array();
    content.push_back({{"text", text}, {"type", "text"}});
    for (const Image& image : images) {
        content.push_back({
            {"source", {{"data", image.base64}, {"media_type", image.mediaType}, {"type", "base64"}}},
            {"type", "image"},
        });
    }
    json::Value line = {
        {"message", {{"content", std::move(content)}, {"role", "user"}}},
        {"parent_tool_use_id", nullptr},
        {"session_id", ""},
        {"type", "user"},
    };
    if (priority) line["priority"] = *priority;
    return json::write_text(line);
}

std::string interrupt_request() { return control_request({{"subtype", "interrupt"}}, system::new_uuid()); }

std::string stop_task_request(std::string_view task_id) {
    return control_request({{"subtype", "stop_task"}, {"task_id", task_id}}, system::new_uuid());
}

std::string background_tasks_request(std::string_view tool_use_id, std::string_view request_id) {
    return control_request({{"subtype", "background_tasks"}, {"tool_use_id", tool_use_id}}, std::string(request_id));
}

std::string permission_response(const json::Value& reply_key, Decision decision, const types::Answers& answers) {
    json::Value response;
    if (decision == Decision::Allow) {
        json::Value input = json::lenient::member_or_null(reply_key, "input");
        if (!answers.empty() && (input.is_object() || input.is_null())) {
            json::Value joined = json::Value::object();
            for (const auto& [id, labels] : answers) {
                std::string text;
                for (std::size_t i = 0; i < labels.size(); ++i) {
                    if (i > 0) text += ", ";
                    text += labels[i];
                }
                joined[id] = std::move(text);
            }
            if (input.is_null()) input = json::Value::object();
            input["answers"] = std::move(joined);
        }
        response = {{"behavior", "allow"}, {"updatedInput", std::move(input)}};
    } else {
        response = {{"behavior", "deny"}, {"message", "The user denied this action."}};
    }
    return json::write_text(json::Value{
        {"response",
         {{"request_id", json::lenient::member_or_null(reply_key, "request_id")},
          {"response", std::move(response)},
          {"subtype", "success"}}},
        {"type", "control_response"},
    });
}

}  // namespace morvellan_server::provider::claude::input
