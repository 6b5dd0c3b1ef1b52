// The process-wide handlers of what arrives through the local relay: permission-hook requests, the
// tool calls of the program's own MCP server, and the check that refuses relayed pool calls a rule
// forbids everywhere. The server start-up registers each once, as function objects holding the
// server only weakly; a later registration is dropped. Until then the relay answers with its
// "still starting" defaults.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "json/value.h"
#include "provider/mcp/pool/call_tool.h"
#include "provider/mcp/pool/client.h"

namespace morvellan_server::provider::mcp::relay {

using pool::CancelCheck;
using pool::ToolOutput;

inline constexpr std::string_view kClosing = "Morvellan is closing";
inline constexpr std::string_view kStillStarting = "Morvellan is still starting";

// Takes a hook request's "hook" member (null when missing) and returns the reply line's value. The
// cancel check turns true once the hook's connection has hung up.
using HookRequestHandler = std::function<json::Value(const json::Value& hook, const CancelCheck& cancelled)>;

// Takes the chat, the tool name, its arguments (null when none) and a cancel check; returns the
// error mark and the text for the agent. May block while the user is asked.
using SecretRequestHandler = std::function<ToolOutput(std::string_view chat, std::string_view tool,
                                                      const json::Value& arguments, const CancelCheck& cancelled)>;

// True when a rule refuses the call of this pool server's tool in every chat, so a relayed call
// without a chat is refused too.
using RelayCallCheck = std::function<bool(std::string_view server, std::string_view tool)>;

// True when this call's handler was taken.
bool register_hook_request_handler(HookRequestHandler handler);
bool register_secret_request_handler(SecretRequestHandler handler);
bool register_call_check(RelayCallCheck check);

// The registered handler; none before registration.
std::optional<HookRequestHandler> hook_request_handler();
std::optional<SecretRequestHandler> secret_request_handler();
std::optional<RelayCallCheck> call_check();

}  // namespace morvellan_server::provider::mcp::relay
