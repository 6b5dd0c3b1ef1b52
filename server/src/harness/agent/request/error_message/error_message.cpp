#include "harness/agent/request/error_message/error_message.h"

#include "json/value.h"
#include "utf8/space.h"
#include "utf8/utf8.h"

namespace morvellan_server::harness::agent::request {
namespace {

constexpr std::size_t kBodyChars = 300;

const json::Value* text_member(const json::Value& value, const char* name) {
    if (!value.is_object()) return nullptr;
    const auto it = value.find(name);
    return it != value.end() && it->is_string() ? &*it : nullptr;
}

std::string detail(const json::Value& body, std::string_view text) {
    if (body.is_object()) {
        if (const auto error = body.find("error"); error != body.end()) {
            if (const json::Value* m = text_member(*error, "message")) return m->get<std::string>();
            if (error->is_string()) return error->get<std::string>();
        }
        for (const char* name : {"message", "detail"}) {
            if (const json::Value* m = text_member(body, name)) return m->get<std::string>();
        }
    }
    const std::string_view trimmed = utf8::trim_space(text);
    // A body of stray bytes still gives a text that can be shown.
    return utf8::lossy(trimmed.substr(0, utf8::char_offset(trimmed, kBodyChars)));
}

std::string_view hint(std::uint16_t status) {
    switch (status) {
        case 401:
        case 403: return " Check the API key in Settings → API Providers.";
        case 402: return " The account may be out of credit.";
        case 404: return " Check the base URL and the model id.";
        default: return "";
    }
}

}  // namespace

std::string error_message(std::uint16_t status, const json::Value& body, std::string_view text) {
    std::string message = detail(body, text);
    if (status == 0) return message;
    const std::string code = std::to_string(status);
    if (message.empty()) return "The provider answered " + code + "." + std::string(hint(status));
    return message + " (" + code + ")." + std::string(hint(status));
}

}  // namespace morvellan_server::harness::agent::request
