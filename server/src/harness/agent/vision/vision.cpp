#include "harness/agent/vision/vision.h"

#include <string>
#include <utility>

#include "harness/agent/request/body.h"
#include "harness/agent/request/error_message/error_message.h"
#include "harness/agent/request/limits.h"
#include "harness/agent/turn/agent_turn.h"
#include "json/lenient.h"
#include "utf8/space.h"

namespace morvellan_server::harness::agent::vision {
namespace {

namespace http = system::http;

json::Value text_part(std::string text) {
    json::Value part = json::Value::object();
    part["type"] = "text";
    part["text"] = std::move(text);
    return part;
}

// The description, or the reason there is none.
struct Described {
    std::string text;
    bool ok = false;
};

Described ask(turn::AgentTurn& turn, const provider::api::Vision& vision, std::string_view text,
              const std::vector<provider::api::ImageIn>& images) {
    json::Value content = json::Value::array();
    content.push_back(text_part(std::string(kVisionInstruction) + "\n\nThe user's message:\n" + std::string(text)));
    for (json::Value& part : image_parts(images)) content.push_back(std::move(part));
    json::Value message = json::Value::object();
    message["role"] = "user";
    message["content"] = std::move(content);
    json::Value body = json::Value::object();
    body["model"] = vision.model;
    body["messages"] = json::Value::array();
    body["messages"].push_back(std::move(message));
    body["stream"] = false;

    const request::Limits limits = request::limits();
    http::Request asked = request::limited_request(limits.client);
    asked.method = "POST";
    asked.url = request::chat_completions_url(vision.baseUrl);
    asked.headers.push_back({"Content-Type", "application/json"});
    if (vision.apiKey) asked.headers.push_back(http::bearer(*vision.apiKey));
    for (const auto& [name, value] : vision.headers) asked.headers.push_back({name, value});
    asked.body = json::write_text(body);
    asked.idle_limit = limits.idle;
    asked.body_cap = limits.body_cap;
    asked.over_cap = http::OverCap::Cut;

    Result<http::Reply> opened = turn.client.open(std::move(asked));
    if (!opened) return {"could not reach " + vision.provider + ": " + opened.error()};
    const int status = opened->status();
    Result<http::Body> read = opened->read_whole();
    const std::string answer = read ? std::move(read->bytes) : std::string();
    Result<json::Value> parsed = json::parse(answer);
    const json::Value value = parsed ? std::move(*parsed) : json::Value();
    if (status / 100 != 2) return {request::error_message(static_cast<std::uint16_t>(status), value, answer)};

    std::string said;
    if (const json::Value& choices = json::lenient::member_or_null(value, "choices");
        choices.is_array() && !choices.empty())
        said = json::lenient::text_or(json::lenient::member_or_null(choices.front(), "message"), "content", "");
    if (const auto end = said.rfind("</think>"); end != std::string::npos) said.erase(0, end + 8);
    const std::string_view trimmed = utf8::trim_space(said);
    if (trimmed.empty()) return {vision.provider + " sent back no description"};
    return {std::string(trimmed), true};
}

}  // namespace

json::Value image_parts(const std::vector<provider::api::ImageIn>& images) {
    json::Value parts = json::Value::array();
    for (const provider::api::ImageIn& image : images) {
        json::Value url = json::Value::object();
        url["url"] = "data:" + image.mediaType + ";base64," + image.data;
        json::Value part = json::Value::object();
        part["type"] = "image_url";
        part["image_url"] = std::move(url);
        parts.push_back(std::move(part));
    }
    return parts;
}

json::Value describe_images(turn::AgentTurn& turn, std::string_view text,
                            const std::vector<provider::api::ImageIn>& images) {
    if (images.empty()) return std::string(text);
    if (!turn.request.vision) {
        json::Value content = json::Value::array();
        content.push_back(text_part(std::string(text)));
        for (json::Value& part : image_parts(images)) content.push_back(std::move(part));
        return content;
    }
    const provider::api::Vision& vision = *turn.request.vision;
    const std::string noun = images.size() == 1 ? "the image" : "the images";
    const Described described = ask(turn, vision, text, images);
    std::string out(text);
    if (described.ok)
        out += "\n\n(You cannot see images, so the vision model " + vision.model + " describes " + noun +
               " here:)\n\n" + described.text;
    else
        out += "\n\n(You cannot see images, and the vision model " + vision.model + " could not describe " + noun +
               ": " + described.text + ". Tell the user.)";
    return out;
}

}  // namespace morvellan_server::harness::agent::vision
