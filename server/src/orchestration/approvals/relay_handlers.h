// The two process-wide handlers of requests that arrive through the local relay: permission-hook
// requests and the request_secret call of the program's own MCP server. Each holds the server
// weakly, so it never keeps it alive; once the server is gone they answer kClosing. Each is set
// once: a later registration is dropped.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

namespace morvellan_server::orchestration::approvals {

inline constexpr std::string_view kClosing = "Morvellan is closing";

struct HookRequestHandler {
    std::weak_ptr<void> server;
};

struct SecretRequestHandler {
    std::weak_ptr<void> server;
};

// True when this call's handler was taken.
bool register_hook_request_handler(HookRequestHandler handler);
bool register_secret_request_handler(SecretRequestHandler handler);

std::optional<HookRequestHandler> hook_request_handler();
std::optional<SecretRequestHandler> secret_request_handler();

}  // namespace morvellan_server::orchestration::approvals
