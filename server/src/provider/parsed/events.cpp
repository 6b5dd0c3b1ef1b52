#include "provider/parsed/events.h"

#include <utility>

#include "logging/files/entry.h"
#include "system/time.h"
#include "utf8/space.h"
#include "utf8/utf8.h"

namespace morvellan_server::provider::parsed {

namespace out = events;

ParsedEvent text_delta(std::string_view message_id, std::string_view text) {
    return ServerEvent(out::TextDelta{.messageId = std::string(message_id), .text = std::string(text)});
}

ParsedEvent reasoning_delta(std::string_view message_id, std::string_view text) {
    return ServerEvent(out::Thinking{.messageId = std::string(message_id), .text = std::string(text)});
}

ParsedEvent tool_started(std::string_view message_id, ToolStart start) {
    return ServerEvent(out::ToolStarted{
        .messageId = std::string(message_id),
        .tool = types::start_tool_call(std::move(start.id), std::move(start.name), std::move(start.summary),
                                       std::move(start.subagent), std::move(start.parent), system::time::now_ms()),
    });
}

ParsedEvent tool_finished(std::string_view message_id, std::string_view tool_id, bool is_error,
                          std::string_view output) {
    const std::string_view kept = utf8::cut_at_char_boundary(utf8::trim_space_end(output), kToolOutputLimit);
    return ServerEvent(out::ToolFinished{
        .messageId = std::string(message_id),
        .toolId = std::string(tool_id),
        .isError = is_error,
        .output = kept.empty() ? std::nullopt : std::optional<std::string>(kept),
    });
}

ParsedEvent file_changed(std::string_view message_id, std::string_view path) {
    return ServerEvent(out::FileTouched{.messageId = std::string(message_id), .path = std::string(path)});
}

std::vector<ServerEvent> filter_event_list(std::vector<ParsedEvent> events) {
    std::vector<ServerEvent> kept;
    for (ParsedEvent& e : events) {
        if (auto* event = std::get_if<ServerEvent>(&e)) kept.push_back(std::move(*event));
    }
    return kept;
}

}  // namespace morvellan_server::provider::parsed
