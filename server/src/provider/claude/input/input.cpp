#include "provider/claude/input/input.h"

#include "json/lenient.h"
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

}  // namespace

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

std::string interrupt_request() {
    return control_request({{"subtype", "interrupt"}}, system::new_uuid());
}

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
         {{"request_id", json::lenient::member_or_null(reply_key, "request_id")}, {"response", std::move(response)}, {"subtype", "success"}}},
        {"type", "control_response"},
    });
}

}  // namespace morvellan_server::provider::claude::input
