#include "harness/agent/context/budget.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "harness/agent/request/get_json.h"
#include "harness/agent/turn/agent_turn.h"
#include "json/lenient.h"
#include "json/value.h"

namespace morvellan_server::harness::agent::context {

namespace {

bool has_role(const json::Value& message, std::string_view role) {
    const std::string* text = json::lenient::text(message, "role");
    return text != nullptr && *text == role;
}

// a * num / den rounded down, without the product overflowing for the largest lengths a server
// may claim.
std::uint64_t fraction_of(std::uint64_t a, std::uint64_t num, std::uint64_t den) {
    return (a / den) * num + (a % den) * num / den;
}

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// The model id as URL path pieces, each percent-encoded; none when a piece is empty, "." or "..",
// which would name another path than the model's.
std::optional<std::string> model_path(std::string_view model) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = model.find('/', start);
        const std::string_view piece =
            model.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (piece.empty() || piece == "." || piece == "..") return std::nullopt;
        for (const char ch : piece) {
            const auto c = static_cast<unsigned char>(ch);
            if (unreserved(c)) {
                out += ch;
            } else {
                out += '%';
                out += kHex[c >> 4];
                out += kHex[c & 15];
            }
        }
        if (slash == std::string_view::npos) return out;
        out += '/';
        start = slash + 1;
    }
}

std::optional<std::uint64_t> lm_studio_length(turn::AgentTurn& turn, std::string_view base) {
    constexpr std::string_view kV1 = "/v1";
    if (!base.ends_with(kV1)) return std::nullopt;
    const std::optional<std::string> path = model_path(turn.request.model);
    if (!path) return std::nullopt;
    const std::string url = std::string(base.substr(0, base.size() - kV1.size())) + "/api/v0/models/" + *path;
    const std::optional<json::Value> answer = request::get_json(turn, url);
    if (!answer) return std::nullopt;
    return json::lenient::count(*answer, "loaded_context_length");
}

std::optional<std::uint64_t> listed_length(turn::AgentTurn& turn, std::string_view base) {
    const std::optional<json::Value> answer = request::get_json(turn, std::string(base) + "/models");
    if (!answer) return std::nullopt;
    const json::Value* data = json::lenient::member(*answer, "data");
    if (data == nullptr || !data->is_array()) return std::nullopt;
    for (const json::Value& entry : *data) {
        const std::string* id = json::lenient::text(entry, "id");
        if (id == nullptr || *id != turn.request.model) continue;
        for (const std::string_view name : {"max_model_len", "context_length", "context_window"})
            if (std::optional<std::uint64_t> length = json::lenient::count(entry, name)) return length;
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::uint64_t message_size(const json::Value& message) {
    std::uint64_t size = 0;
    const json::Value& content = json::lenient::member_or_null(message, "content");
    if (content.is_string()) {
        size += content.get_ref<const std::string&>().size();
    } else if (content.is_array()) {
        for (const json::Value& part : content)
            if (const std::string* text = json::lenient::text(part, "text")) size += text->size();
    }
    const json::Value& calls = json::lenient::member_or_null(message, "tool_calls");
    if (calls.is_array()) {
        for (const json::Value& call : calls)
            if (const std::string* arguments =
                    json::lenient::text(json::lenient::member_or_null(call, "function"), "arguments"))
                size += arguments->size();
    }
    return size;
}

std::uint64_t conversation_size(const std::vector<json::Value>& messages) {
    std::uint64_t size = 0;
    for (const json::Value& message : messages) size += message_size(message);
    return size;
}

std::uint64_t fixed_tokens(const turn::AgentTurn& turn) {
    return (turn.system_prompt.size() + json::write_text(turn.tools).size()) / 4;
}

std::uint64_t estimated_tokens(const turn::AgentTurn& turn) {
    return fixed_tokens(turn) + conversation_size(turn.conversation) / 4;
}

std::optional<std::uint64_t> model_context_length(turn::AgentTurn& turn) {
    if (turn.context_length) return *turn.context_length;
    std::string_view base = turn.request.baseUrl;
    while (base.ends_with('/')) base.remove_suffix(1);
    std::optional<std::uint64_t> length = lm_studio_length(turn, base);
    if (!length) length = listed_length(turn, base);
    turn.context_length = length;
    return length;
}

std::uint64_t context_limit(turn::AgentTurn& turn) {
    const std::uint64_t window = turn.compact_window;
    const std::optional<std::uint64_t> length = model_context_length(turn);
    if (!length || *length < 2) return window;
    const std::uint64_t share = fraction_of(*length, 4, 5);
    return window == 0 ? share : std::min(share, window);
}

bool needs_compaction(turn::AgentTurn& turn) {
    const std::uint64_t limit = context_limit(turn);
    if (limit == 0) return false;
    const std::uint64_t fixed = fixed_tokens(turn);
    if (limit <= fixed) return false;
    const std::uint64_t estimate = fixed + conversation_size(turn.conversation) / 4;
    return std::max(estimate, turn.last_prompt_size) >= limit;
}

bool trim_context(turn::AgentTurn& turn) {
    std::vector<json::Value>& messages = turn.conversation;
    const std::size_t n = messages.size();
    if (n < 2) return false;
    const std::size_t half = n / 2;
    std::size_t cut = n;
    for (std::size_t i = half; i < n && cut == n; ++i)
        if (has_role(messages[i], "user")) cut = i;
    for (std::size_t i = half; i < n && cut == n; ++i)
        if (!has_role(messages[i], "tool")) cut = i;
    if (cut == n) cut = n - 1;
    messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(cut));
    if (!has_role(messages.front(), "user"))
        messages.insert(messages.begin(), json::Value{{"role", "user"}, {"content", std::string(kTrimmedMarker)}});
    return true;
}

}  // namespace morvellan_server::harness::agent::context
