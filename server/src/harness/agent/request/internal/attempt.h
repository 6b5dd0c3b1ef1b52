// One attempt of a streamed request: the lines of the event stream taken one at a time into the
// reply's fragments, each text and reasoning fragment written as an event as it comes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "harness/agent/request/tool_calls.h"
#include "json/value.h"
#include "result.h"

namespace morvellan_server::harness::agent::request::internal {

struct Attempt {
    std::string content;
    std::string reasoning;
    bool reasoning_content_key = false;
    bool cut_off = false;
    ToolCallList calls;
    std::optional<json::Value> usage;  // the last `usage` object
};

enum class LineEnd { More, Done };

// Takes one line: anything but "data:" lines is skipped, "[DONE]" ends the stream, a data line
// that is no JSON is skipped. Fails with the stream's failure text on an error chunk or a bad tool
// call. Events are written unless `quiet`.
Result<LineEnd> take_line(Attempt& attempt, std::string_view line, std::string_view provider, bool quiet);

// Lower-cased (ASCII, and the Kelvin sign to "k") text holds one of the phrases services use for
// a conversation too long for the model.
bool speaks_of_overflow(std::string_view text);

// ASCII lower case, the Kelvin sign as "k": enough for matching ASCII phrases.
std::string lower_for_matching(std::string_view text);

}  // namespace morvellan_server::harness::agent::request::internal
