// The api kind's side of a turn: every line the application writes to its `--api-bridge` child,
// the reading of every line the child writes, and the status answer for the kind. Each line is one
// compact JSON object, members in byte order of their names, without its line feed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "provider/api/config/providers.h"
#include "provider/api/image_in.h"
#include "provider/mcp/mcp_tool.h"
#include "provider/parsed/parsed_event.h"
#include "provider/probe/agent_status.h"
#include "provider/turn/launch_input.h"
#include "provider/turn/parse_context.h"
#include "types/approval.h"
#include "types/permission_ref.h"
#include "types/question.h"
#include "types/thread.h"
#include "types/tool_call.h"

namespace morvellan_server::provider::api::turn {

// ["--api-bridge"].
std::vector<std::string> bridge_args();

// The first line for the child: the request, or {"error": text} when the chat's model does not
// resolve (or the data folder cannot be written as text). Never fails.
std::string start_turn(const provider::turn::LaunchInput& input);
// The request line from a resolved model's connection object (`baseUrl`, `apiKey`, `headers`,
// `model`, `preset`, `provider`, `systemPrompt`), the vision decision, the turn's MCP tools and
// the computer-use setting as the turn starts.
std::string request_line(const provider::turn::LaunchInput& input, json::Value connection,
                         const std::optional<json::Value>& vision, const std::vector<mcp::McpTool>& tools,
                         bool computer_use);
// The images as `ImageIn` objects, in order.
json::Value images_to_json(const std::vector<ImageIn>& images);

// {"type":"compact"} for "/compact" (blanks around it) without images, else a "steer" line.
std::string send_input(std::string_view text, const std::vector<ImageIn>& images);
// The reply to an approval, check or question; the reply key's `id` copied unchanged (null when it
// has none).
std::string answer_request(const json::Value& reply_key, bool allow, const types::Answers& answers);
// The reply to an MCP call.
std::string reply_tool_output(const json::Value& id, bool failed, std::string_view output);
// The chat's compact window changed while the turn runs.
std::string set_compact_window(std::uint64_t window);

// The line for the logs: the request's keys and header values (the vision model's too) as
// "[redacted]"; the whole line when it cannot be read but names them. None for a line without.
std::optional<std::string> redact(std::string_view line);

// The events of one output line of the child; none for a `type` that is missing, no string or none
// of the bridge's kinds. A member that is missing or of another type takes its default.
std::vector<parsed::ParsedEvent> parse_line(const json::Value& line, const provider::turn::ParseContext& context,
                                            std::string_view reply_id);
// An "api.check": a permission check when `kind` names a permission kind, else an approval
// request without a call, so that a check the application cannot judge is asked, not allowed.
parsed::ParsedEvent check_event(const json::Value& line);
// The call of a check or approval line: its non-blank `resources` strings, in order.
parsed::Target permission_call(const json::Value& line, types::PermissionKind kind);
// `kind` as a permission kind: its name, or an object whose one member is named so and holds null.
std::optional<types::PermissionKind> permission_kind(const json::Value& kind);
types::PlanStep next_plan_step(const json::Value& step);
types::Question next_question(const json::Value& question);
// None for an element whose `name` is no string.
std::optional<types::ProviderSlashCommand> slash_command(const json::Value& command);

// The status from the providers, running nothing: none configured, all turned off, or the count of
// those turned on ("1 provider", "2 providers").
void probe_providers(const std::vector<config::ApiProvider>& providers, probe::AgentStatus& status);
// The same for the saved providers.
void probe(probe::AgentStatus& status);

}  // namespace morvellan_server::provider::api::turn
