#include "harness/agent/request/internal/attempt.h"

#include <array>

#include "harness/agent/request/error_message/error_message.h"
#include "harness/agent/turn/event.h"
#include "json/lenient.h"
#include "json/writer.h"
#include "utf8/space.h"

namespace morvellan_server::harness::agent::request::internal {
namespace {

constexpr std::array<std::string_view, 9> kOverflowPhrases = {
    "max_new_tokens",  "context length", "context_length",    "context size", "context window",
    "maximum context", "prompt length",  "reduce the length", "too long",
};

// {"delta":…,"type":…}, the text write_event gives for that object, written without building it.
void write_fragment(std::string_view type, const std::string& fragment) {
    std::string line;
    line.reserve(fragment.size() + type.size() + 32);
    line += R"({"delta":)";
    json::append_quoted(line, fragment);
    line += R"(,"type":)";
    json::append_quoted(line, type);
    line += '}';
    turn::write_event_text(std::move(line));
}

const std::string* non_empty_text(const json::Value& v, std::string_view name) {
    const std::string* text = json::lenient::text(v, name);
    return text != nullptr && !text->empty() ? text : nullptr;
}

}  // namespace

std::string lower_for_matching(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if (text.substr(i, 3) == "\xE2\x84\xAA") {  // KELVIN SIGN
            out.push_back('k');
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

bool speaks_of_overflow(std::string_view text) {
    const std::string lower = lower_for_matching(text);
    for (std::string_view phrase : kOverflowPhrases)
        if (lower.find(phrase) != std::string::npos) return true;
    return false;
}

Result<LineEnd> take_line(Attempt& attempt, std::string_view line, std::string_view provider, bool quiet) {
    if (!line.starts_with("data:")) return LineEnd::More;
    const std::string_view data = utf8::trim_space(line.substr(5));
    if (data == "[DONE]") return LineEnd::Done;
    Result<json::Value> parsed = json::parse(data);
    if (!parsed) return LineEnd::More;
    const json::Value& chunk = *parsed;
    if (!chunk.is_object()) return LineEnd::More;

    if (const json::Value* error = json::lenient::member(chunk, "error"); error != nullptr && !error->is_null())
        return fail(error_message(0, chunk, data));
    if (const json::Value* usage = json::lenient::member(chunk, "usage"); usage != nullptr && usage->is_object())
        attempt.usage = *usage;
    const json::Value& choices = json::lenient::member_or_null(chunk, "choices");
    if (!choices.is_array() || choices.empty()) return LineEnd::More;
    const json::Value& choice = choices.front();

    if (const std::string* finish = json::lenient::text(choice, "finish_reason");
        finish != nullptr && *finish == "length")
        attempt.cut_off = true;
    const json::Value& delta = json::lenient::member_or_null(choice, "delta");
    if (const std::string* fragment = non_empty_text(delta, "reasoning_content")) {
        attempt.reasoning += *fragment;
        attempt.reasoning_content_key = true;
        if (!quiet) write_fragment("api.reasoning", *fragment);
    } else if (const std::string* other = non_empty_text(delta, "reasoning")) {
        attempt.reasoning += *other;
        if (!quiet) write_fragment("api.reasoning", *other);
    }
    if (const std::string* fragment = non_empty_text(delta, "content")) {
        attempt.content += *fragment;
        if (!quiet) write_fragment("api.text", *fragment);
    }
    if (const json::Value* calls = json::lenient::member(delta, "tool_calls"); calls != nullptr && calls->is_array()) {
        for (const json::Value& call : *calls) MV_TRY(attempt.calls.apply(call, provider));
    }
    return LineEnd::More;
}

}  // namespace morvellan_server::harness::agent::request::internal
