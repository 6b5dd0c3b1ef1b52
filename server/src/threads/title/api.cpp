// The API path of title generation, over the HTTP client.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/value.h"
#include "logging/log.h"
#include "provider/api/config/keys.h"
#include "provider/api/config/resolve.h"
#include "system/http/http.h"
#include "threads/title/generate.h"
#include "threads/title/title.h"
#include "utf8/space.h"

namespace morvellan_server::threads::title {

std::optional<std::string> title_with_api(std::string_view excerpt, const std::optional<std::string>& model) {
    auto connection = provider::api::config::resolve_model(model);
    if (!connection || !connection->is_object()) return std::nullopt;
    const json::Value& values = *connection;
    const auto base = values.find("baseUrl");
    if (base == values.end() || !base->is_string()) return std::nullopt;
    std::string url = base->get<std::string>();
    while (url.ends_with('/')) url.pop_back();
    url += "/chat/completions";

    json::OrderedValue request = json::OrderedValue::object();
    request["messages"] = json::OrderedValue::array({
        json::OrderedValue{{"role", "system"}, {"content", std::string(title_prompt())}},
        json::OrderedValue{{"role", "user"}, {"content", std::string(excerpt)}},
    });
    const auto model_value = values.find("model");
    request["model"] = model_value == values.end() ? json::OrderedValue() : json::OrderedValue(*model_value);
    request["stream"] = false;

    system::http::Request post{.method = "POST", .url = std::move(url), .body = json::write_text(request)};
    post.headers.push_back({"Content-Type", "application/json"});
    std::optional<std::string> key;
    if (const auto found = values.find("apiKey"); found != values.end() && found->is_string()) {
        key = found->get<std::string>();
        post.headers.push_back(system::http::bearer(*key));
    }
    if (const auto extra = values.find("headers"); extra != values.end() && extra->is_object()) {
        for (const auto& [name, value] : extra->items())
            post.headers.push_back({name, value.is_string() ? value.get<std::string>() : std::string()});
    }
    post.whole_limit = kModelDeadline;

    system::http::Client client;
    const auto response = client.fetch(std::move(post));
    if (!response) return std::nullopt;
    const std::string& body = response->body.bytes;
    if (response->status < 200 || response->status > 299) {
        if (logging::enabled(logging::LogLevel::Warning))
            logging::warn(kLogTarget, "title generation failed: " + provider::api::config::without_secret(
                                                                        std::string(utf8::trim_space(body)), key));
        return std::nullopt;
    }
    const auto answer = json::parse(body);
    if (!answer) return std::nullopt;
    const json::Value& root = *answer;
    if (!root.is_object()) return std::nullopt;
    const auto choices = root.find("choices");
    if (choices == root.end() || !choices->is_array() || choices->empty()) return std::nullopt;
    const json::Value& first = choices->front();
    if (!first.is_object()) return std::nullopt;
    const auto message = first.find("message");
    if (message == first.end() || !message->is_object()) return std::nullopt;
    const auto content = message->find("content");
    if (content == message->end() || !content->is_string()) return std::nullopt;
    return title_from_content(content->get_ref<const std::string&>());
}

}  // namespace morvellan_server::threads::title
