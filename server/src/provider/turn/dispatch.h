// The hand-over to the agent layer: per agent kind, one table entry of function objects that
// knows the kind's program, launch, input lines, parser and secrets. The turn code calls only the
// operations below; an empty member answers none (or the kind's "… is not installed" for the
// program). The kinds' own modules fill their entries at start-up; tests install their own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value_fwd.h"
#include "provider/api/image_in.h"
#include "provider/parsed/parsed_event.h"
#include "provider/turn/launch_input.h"
#include "provider/turn/parse_context.h"
#include "result.h"
#include "system/process/command.h"
#include "types/agent_kind.h"
#include "types/approval.h"
#include "types/attachment.h"

namespace morvellan_server::provider::turn {

// A further message for the live process.
struct SteerRequest {
    std::string text;
    std::vector<types::Attachment> attachments;
    std::vector<api::ImageIn> images;
    std::optional<std::string> agent_thread_id;  // codex
    std::optional<std::string> agent_turn_id;    // codex
};

// The agent's own ids of the running turn (codex needs both to interrupt).
struct LiveTurn {
    std::optional<std::string> session_id;
    std::optional<std::string> agent_turn_id;
};

enum class ApprovalDecision : std::uint8_t { Allow, Deny };

// The kind's parser: an output line, parsed as JSON, the turn it belongs to and the reply it
// writes into.
using LineParser = std::function<std::vector<parsed::ParsedEvent>(const json::Value& line, const ParseContext& context,
                                                                  std::string_view reply_id)>;

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

struct KindEntry {
    std::function<Result<system::process::Command>()> program;
    // Fails the start when a text cannot be handed over (too long for one argument, a bad id).
    std::function<Result<std::vector<std::string>>(const LaunchInput&)> launch_args;
    std::function<Result<EnvPairs>(const LaunchInput&)> launch_env;
    std::function<std::vector<std::string>(const LaunchInput&)> first_input;
    std::function<std::optional<std::string>(const SteerRequest&)> send_input;
    LineParser parse_line;
    std::function<std::optional<std::string>(const LiveTurn&)> interrupt;
    std::function<std::optional<std::string>(const LiveTurn&)> pause_goal;
    std::function<std::optional<std::string>(const LiveTurn&, std::uint64_t tokens)> compact_window;
    std::function<std::optional<std::string>(const json::Value& reply_key, ApprovalDecision, const types::Answers&)>
        approval_answer;
    // The form of a line for the logs when it carries a secret; none for a plain line.
    std::function<std::optional<std::string>(std::string_view line)> redact;
};

// Replaces the kind's entry; any thread may call the operations meanwhile.
void install(types::AgentKind kind, KindEntry entry);
// A copy of the kind's entry.
KindEntry entry(types::AgentKind kind);

Result<system::process::Command> program(types::AgentKind kind);
Result<std::vector<std::string>> launch_args(types::AgentKind kind, const LaunchInput& input);
Result<EnvPairs> launch_env(types::AgentKind kind, const LaunchInput& input);
std::vector<std::string> first_input(types::AgentKind kind, const LaunchInput& input);
std::optional<std::string> send_input(types::AgentKind kind, const SteerRequest& request);
// An empty entry's parser yields nothing for every line.
std::vector<parsed::ParsedEvent> parse_line(types::AgentKind kind, const json::Value& line, const ParseContext& context,
                                            std::string_view reply_id);
std::optional<std::string> interrupt_line(types::AgentKind kind, const LiveTurn& live);
std::optional<std::string> pause_goal_line(types::AgentKind kind, const LiveTurn& live);
std::optional<std::string> compact_window_line(types::AgentKind kind, const LiveTurn& live, std::uint64_t tokens);
std::optional<std::string> approval_answer(types::AgentKind kind, const json::Value& reply_key,
                                           ApprovalDecision decision, const types::Answers& answers);
std::optional<std::string> redact_line(types::AgentKind kind, std::string_view line);

// A redaction for JSON lines: every member (at any depth) whose name is listed has its value
// replaced by "[redacted]"; none when the line is no JSON or holds no such member.
std::optional<std::string> redact_members(std::string_view line, const std::vector<std::string>& names);

}  // namespace morvellan_server::provider::turn
