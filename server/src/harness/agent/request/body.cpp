#include "harness/agent/request/body.h"

#include <algorithm>
#include <utility>

#include "harness/agent/context/strip_images.h"
#include "harness/agent/turn/agent_turn.h"
#include "json/lenient.h"
#include "json/record.h"

namespace morvellan_server::harness::agent::request {
namespace {

bool is_text_part(const json::Value& part) {
    const std::string* type = json::lenient::text(part, "type");
    return type != nullptr && *type == "text";
}

// A message the cache point may fall on: a non-empty text, or a list with a text part.
bool carries_text(const json::Value& message) {
    const json::Value& content = json::lenient::member_or_null(message, "content");
    if (content.is_string()) return !content.get_ref<const std::string&>().empty();
    return content.is_array() && std::any_of(content.begin(), content.end(), is_text_part);
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

MV_JSON_RECORD(ChatBody) {
    static const auto d = json::record<ChatBody>(
        "ChatBody", {
                        json::required<&ChatBody::model>("model"),
                        json::required<&ChatBody::messages>("messages"),
                        json::required<&ChatBody::stream>("stream"),
                        json::required<&ChatBody::stream_options>("stream_options"),
                        json::optional<&ChatBody::tools>("tools").omit_if_none(),
                        json::optional<&ChatBody::reasoning_effort>("reasoning_effort").omit_if_none(),
                        json::optional<&ChatBody::prompt_cache_key>("prompt_cache_key").omit_if_none(),
                    });
    return d;
}

json::Value cache_mark() { return json::Value{{"type", "ephemeral"}}; }

void mark_cache_point(json::Value& message, const json::Value& mark) {
    if (!message.is_object()) return;
    auto content = message.find("content");
    if (content == message.end()) return;
    if (content->is_array()) {
        for (auto part = content->rbegin(); part != content->rend(); ++part) {
            if (is_text_part(*part)) {
                (*part)["cache_control"] = mark;
                return;
            }
        }
        return;
    }
    if (content->is_string() && !content->get_ref<const std::string&>().empty()) {
        json::Value part = json::Value::object();
        part["type"] = "text";
        part["cache_control"] = mark;
        part["text"] = std::move(*content);
        *content = json::Value::array();
        content->push_back(std::move(part));
    }
}

json::Value serialize_messages(std::string_view system_prompt, const std::vector<json::Value>& messages,
                               const json::Value* mark, std::size_t last_user) {
    json::Value out = json::Value::array();
    out.get_ref<json::Value::array_t&>().reserve(messages.size() + 1);
    json::Value system = json::Value::object();
    system["role"] = "system";
    if (mark != nullptr) {
        json::Value part = json::Value::object();
        part["type"] = "text";
        part["text"] = system_prompt;
        part["cache_control"] = *mark;
        system["content"] = json::Value::array();
        system["content"].push_back(std::move(part));
    } else {
        system["content"] = system_prompt;
    }
    out.push_back(std::move(system));
    std::optional<std::size_t> cache_point;
    if (mark != nullptr) {
        for (std::size_t i = messages.size(); i-- > 0;) {
            if (carries_text(messages[i])) {
                cache_point = i;
                break;
            }
        }
    }
    for (std::size_t i = 0; i < messages.size(); ++i) {
        json::Value message = messages[i];
        if (i < last_user && message.is_object()) message.erase("reasoning_content");
        if (cache_point == i) mark_cache_point(message, *mark);
        out.push_back(std::move(message));
    }
    return out;
}

std::optional<json::Value> serialize_tools_field(const json::Value* tools, const json::Value* mark) {
    if (tools == nullptr) return std::nullopt;
    json::Value out = *tools;
    if (mark != nullptr && out.is_array() && !out.empty() && out.back().is_object())
        out.back()["cache_control"] = *mark;
    return out;
}

std::string chat_completions_url(std::string_view base_url) {
    while (base_url.ends_with('/')) base_url.remove_suffix(1);
    return std::string(base_url) + "/chat/completions";
}

ChatRequest chat_request(const turn::AgentTurn& turn, const json::Value* tools, std::optional<std::size_t> last_user) {
    const provider::api::Request& asked = turn.request;
    std::vector<json::Value> stripped;
    if (!asked.imagesOk) {
        stripped = turn.conversation;
        for (json::Value& message : stripped) context::strip_images(message, asked.provider);
    }
    const std::vector<json::Value>& messages = asked.imagesOk ? turn.conversation : stripped;

    std::size_t user = 0;
    if (last_user) {
        user = *last_user;
    } else {
        for (std::size_t i = messages.size(); i-- > 0;) {
            const std::string* role = json::lenient::text(messages[i], "role");
            if (role != nullptr && *role == "user") {
                user = i;
                break;
            }
        }
    }

    const std::string base = lower_ascii(asked.baseUrl);
    const bool openrouter = base.find(kOpenRouterHost) != std::string::npos;
    const bool openai = base.find(kOpenAiHost) != std::string::npos;
    const bool cache = openrouter && asked.model.starts_with("anthropic/");
    const json::Value mark = cache_mark();
    const json::Value* used_mark = cache ? &mark : nullptr;

    ChatBody body{
        .model = asked.model,
        .messages = serialize_messages(turn.system_prompt, messages, used_mark, user),
        .stream = true,
        .stream_options = json::Value{{"include_usage", true}},
        .tools = serialize_tools_field(tools, used_mark),
        .reasoning_effort = asked.effort,
        .prompt_cache_key = openai ? std::optional<std::string>(turn.session_id) : std::nullopt,
    };

    ChatRequest out;
    out.url = chat_completions_url(asked.baseUrl);
    out.headers.push_back({"Content-Type", "application/json"});
    if (asked.apiKey) out.headers.push_back(system::http::bearer(*asked.apiKey));
    if (openrouter) out.headers.push_back({"x-session-id", turn.session_id});
    for (const auto& [name, value] : asked.headers) out.headers.push_back({name, value});
    out.body = json::to_text(body);
    return out;
}

}  // namespace morvellan_server::harness::agent::request
