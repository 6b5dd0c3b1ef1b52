// The API path of title generation, over libcurl.
#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "logging/log.h"
#include "provider/api/config/resolve.h"
#include "threads/title/generate.h"
#include "threads/title/title.h"
#include "utf8/space.h"

namespace morvellan_server::threads::title {
namespace {

// Loopback never goes through a proxy, whatever the environment says.
constexpr std::string_view kLoopback = "localhost,127.0.0.0/8,::1";

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* body) {
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
}

// curl replaces the environment's no_proxy with the option, so the user's list is kept in it.
std::string no_proxy_list() {
    std::string list(kLoopback);
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
        if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
            list += ',';
            list += value;
            break;
        }
    }
    return list;
}

struct Response {
    long status = 0;
    std::string body;
};

// None after a transport failure (no connection, the timeout).
std::optional<Response> post(const std::string& url, const std::string& body, const std::vector<std::string>& headers) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return std::nullopt;
    curl_slist* list = nullptr;
    for (const auto& header : headers) {
        curl_slist* grown = curl_slist_append(list, header.c_str());
        if (grown == nullptr) {
            curl_slist_free_all(list);
            return std::nullopt;
        }
        list = grown;
    }
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(list, &curl_slist_free_all);
    const std::string no_proxy = no_proxy_list();
    Response response;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy.c_str());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(kModelDeadline.count()));
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &append_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.body);
    if (curl_easy_perform(c) != CURLE_OK) return std::nullopt;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

// A provider that echoes the request in its error leaves no key in the log.
std::string without_key(std::string text, const std::optional<std::string>& key) {
    if (!key || key->empty()) return text;
    for (std::size_t at = text.find(*key); at != std::string::npos; at = text.find(*key, at))
        text.replace(at, key->size(), "[redacted]");
    return text;
}

}  // namespace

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

    // "Expect:" keeps curl from waiting on a "100 Continue" that many providers never send.
    std::vector<std::string> headers{"Content-Type: application/json", "Expect:"};
    std::optional<std::string> key;
    if (const auto found = values.find("apiKey"); found != values.end() && found->is_string()) {
        key = found->get<std::string>();
        headers.push_back("Authorization: Bearer " + *key);
    }
    if (const auto extra = values.find("headers"); extra != values.end() && extra->is_object()) {
        for (const auto& [name, value] : extra->items()) {
            const std::string text = value.is_string() ? value.get<std::string>() : std::string();
            // curl drops a header written "Name:"; "Name;" is how it sends one with an empty value.
            headers.push_back(text.empty() ? name + ";" : name + ": " + text);
        }
    }

    const auto response = post(url, json::write_text(request), headers);
    if (!response) return std::nullopt;
    if (response->status < 200 || response->status > 299) {
        if (logging::enabled(logging::LogLevel::Warning))
            logging::warn(kLogTarget, "title generation failed: " +
                                          without_key(std::string(utf8::trim_space(response->body)), key));
        return std::nullopt;
    }
    const auto answer = json::parse(response->body);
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
