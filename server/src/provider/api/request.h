// The one turn of the built-in agent that the application hands the API bridge: the first line of
// the bridge's standard input.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/declare.h"
#include "provider/api/image_in.h"
#include "provider/api/vision.h"
#include "provider/mcp/mcp_tool.h"
#include "result.h"
#include "types/access_mode.h"
#include "types/agent_hook.h"

namespace morvellan_server::provider::api {

// The members in their order: the array form takes them by position.
struct Request {
    std::string baseUrl;
    std::optional<std::string> apiKey;
    std::map<std::string, std::string> headers;
    std::string model;
    std::string provider;
    std::string root;                      // the folder the agent works in
    std::string sessionsDir;               // the folder of the bridge's session files
    std::optional<std::string> sessionId;  // none starts a new session
    std::string text;                      // the message, with its attachment list
    std::vector<ImageIn> images;
    bool imagesOk = false;  // false: `vision` describes the images first
    std::optional<Vision> vision;
    types::AccessMode mode = types::AccessMode::Supervised;
    bool plan = false;
    std::optional<std::string> effort;
    std::uint64_t compactWindow = 0;
    std::optional<std::string> instructions;
    std::string systemPrompt;            // the provider's own
    std::optional<std::string> command;  // "compact" runs that instead of a turn
    std::vector<mcp::McpTool> mcpTools;
    std::vector<types::AgentHook> hooks;
    bool computerUse = false;  // the setting as the turn started; absent is off
    bool operator==(const Request&) const = default;

    // The whole first line (its line feed may stay): the record, or the reader's error text with
    // " at line L column C". Read and written objects keep nesting under 128 levels; a member this
    // record does not know is skipped whatever its depth.
    static Result<Request> from_json(std::string_view line);
};
MV_JSON_RECORD(Request);

// The bridge's reading of its first line, none when its input ended first: the request, or the
// text its error event reports ("The API agent got no turn", the application's own error line,
// "Bad turn for the API agent: …").
Result<Request> read_first_line(const std::optional<std::string_view>& line);

// The application's error line, {"error": text}, when the line is one.
std::optional<std::string> error_line_text(std::string_view line);

}  // namespace morvellan_server::provider::api
