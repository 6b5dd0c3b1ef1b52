#include "provider/api/request.h"

#include "json/reader.h"
#include "json/record.h"

namespace morvellan_server::provider::api {

// `preset` is written beside the members and skipped here as an unknown name.
MV_JSON_RECORD(Request) {
    static const auto d = json::record_named("struct Request with 22 elements", "struct Request with 22 elements",
                                             {
                                                 json::required<&Request::baseUrl>("baseUrl"),
                                                 json::optional<&Request::apiKey>("apiKey"),
                                                 json::defaulted<&Request::headers>("headers"),
                                                 json::required<&Request::model>("model"),
                                                 json::required<&Request::provider>("provider"),
                                                 json::required<&Request::root>("root"),
                                                 json::required<&Request::sessionsDir>("sessionsDir"),
                                                 json::optional<&Request::sessionId>("sessionId"),
                                                 json::required<&Request::text>("text"),
                                                 json::defaulted<&Request::images>("images"),
                                                 json::required<&Request::imagesOk>("imagesOk"),
                                                 json::optional_defaulted<&Request::vision>("vision"),
                                                 json::required<&Request::mode>("mode"),
                                                 json::required<&Request::plan>("plan"),
                                                 json::optional<&Request::effort>("effort"),
                                                 json::defaulted<&Request::compactWindow>("compactWindow"),
                                                 json::optional_defaulted<&Request::instructions>("instructions"),
                                                 json::defaulted<&Request::systemPrompt>("systemPrompt"),
                                                 json::optional_defaulted<&Request::command>("command"),
                                                 json::defaulted<&Request::mcpTools>("mcpTools"),
                                                 json::defaulted<&Request::hooks>("hooks"),
                                                 json::defaulted<&Request::computerUse>("computerUse"),
                                             });
    return d;
}

Result<Request> Request::from_json(std::string_view line) { return json::from_text<Request>(line); }

std::optional<std::string> error_line_text(std::string_view line) {
    // Read flat, without building the value: the line may be a large request, deeply nested.
    json::Reader r(line);
    if (r.peek() != '{' || !r.begin_object()) return std::nullopt;
    std::optional<std::string> error;
    std::string_view key;
    while (r.next_key(key)) {
        const bool named = key == "error";
        if (!r.read_colon()) return std::nullopt;
        if (named && r.peek() == '"') {
            std::string text;
            if (!r.read_string(text)) return std::nullopt;
            error = std::move(text);
        } else {
            // A later member of the name wins, as in a parsed object.
            if (named) error.reset();
            if (!r.skip_value()) return std::nullopt;
        }
    }
    if (r.failed() || !r.finish()) return std::nullopt;
    return error;
}

Result<Request> read_first_line(const std::optional<std::string_view>& line) {
    if (!line) return fail("The API agent got no turn");
    if (auto error = error_line_text(*line)) return fail(std::move(*error));
    auto request = Request::from_json(*line);
    if (!request) return fail("Bad turn for the API agent: " + request.error());
    return request;
}

}  // namespace morvellan_server::provider::api
