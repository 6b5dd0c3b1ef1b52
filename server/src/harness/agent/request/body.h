// The chat-completions request of the built-in agent: its body, byte for byte, its URL and its
// headers. Objects inside the body are written with their members in name order, so one message
// always gives the same bytes; the top level keeps the order below.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/declare.h"
#include "json/value.h"
#include "system/http/http.h"

namespace morvellan_server::harness::agent::turn {
struct AgentTurn;
}

namespace morvellan_server::harness::agent::request {

// Host names tested, as substrings of the lower-cased base URL, for the per-service extras.
inline constexpr std::string_view kOpenRouterHost = "openrouter.ai";
inline constexpr std::string_view kOpenAiHost = "api.openai.com";

struct ChatBody {
    std::string model;
    json::Value messages;  // the system message, then the conversation
    bool stream = true;
    json::Value stream_options;                   // {"include_usage":true}
    std::optional<json::Value> tools;             // left out when the caller hands none
    std::optional<std::string> reasoning_effort;  // the request's effort
    std::optional<std::string> prompt_cache_key;  // the session id, on OpenAI's own API only
};
MV_JSON_RECORD(ChatBody);

// {"type":"ephemeral"}, put under `cache_control`.
json::Value cache_mark();

// Puts the mark on the last "text" part of a content list, or turns a non-empty text content into
// one such part holding the mark; any other content is left as it is.
void mark_cache_point(json::Value& message, const json::Value& mark);

// The `messages` array: the system message first (its text as one marked part when a mark is
// given, also when it is empty), then the messages; those below `last_user` go without their
// `reasoning_content`, and with a mark the last message carrying text gets it. `messages` stays
// as it is.
json::Value serialize_messages(std::string_view system_prompt, const std::vector<json::Value>& messages,
                               const json::Value* mark, std::size_t last_user);

// The `tools` member: none without definitions; with a mark, a copy whose last element (when it
// is an object) carries it.
std::optional<json::Value> serialize_tools_field(const json::Value* tools, const json::Value* mark);

// What one streamed request sends, built once and sent unchanged by every attempt.
struct ChatRequest {
    std::string url;                            // the base URL without its trailing "/", then "/chat/completions"
    std::vector<system::http::Header> headers;  // in the order they are sent
    std::string body;
};

// The base URL without trailing slashes, then "/chat/completions".
std::string chat_completions_url(std::string_view base_url);

// The body, URL and headers from the agent state: the conversation (images replaced by notes when
// the model cannot read them; the stored conversation is not changed), the tools or none, and the
// last user message's index, found from the end when none is given.
ChatRequest chat_request(const turn::AgentTurn& turn, const json::Value* tools, std::optional<std::size_t> last_user);

}  // namespace morvellan_server::harness::agent::request
