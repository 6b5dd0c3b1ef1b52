// Constructors of the events every agent parser yields, and the filter for a subagent's child chat.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider/parsed/parsed_event.h"
#include "types/background_task.h"

namespace morvellan_server::provider::parsed {

// Tool output stored or sent is at most this many bytes, cut at a character boundary.
inline constexpr std::size_t kToolOutputLimit = 16384;

struct ToolStart {
    std::string id;
    std::string name;
    std::string summary;
    std::optional<types::SubAgent> subagent;
    std::optional<std::string> parent;
};

ParsedEvent text_delta(std::string_view message_id, std::string_view text);
ParsedEvent reasoning_delta(std::string_view message_id, std::string_view text);
// Running since now.
ParsedEvent tool_started(std::string_view message_id, ToolStart start);
// Trailing white space removed; nothing left gives no output; cut to kToolOutputLimit bytes.
ParsedEvent tool_finished(std::string_view message_id, std::string_view tool_id, bool is_error,
                          std::string_view output);
ParsedEvent file_changed(std::string_view message_id, std::string_view path);

// The events for the user interface, in order, without the control items.
std::vector<ServerEvent> filter_event_list(std::vector<ParsedEvent> events);

}  // namespace morvellan_server::provider::parsed
