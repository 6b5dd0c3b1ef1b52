#include "provider/mcp/relay/handlers.h"

#include <utility>

#include "system/once_cell.h"

namespace morvellan_server::provider::mcp::relay {
namespace {

// Never destroyed: relay threads may still read them while the process ends.
template <class T>
system::OnceCell<T>& cell() {
    static auto* const value = new system::OnceCell<T>;
    return *value;
}

}  // namespace

bool register_hook_request_handler(HookRequestHandler handler) {
    return handler && cell<HookRequestHandler>().set(std::move(handler));
}

bool register_secret_request_handler(SecretRequestHandler handler) {
    return handler && cell<SecretRequestHandler>().set(std::move(handler));
}

bool register_call_check(RelayCallCheck check) { return check && cell<RelayCallCheck>().set(std::move(check)); }

std::optional<HookRequestHandler> hook_request_handler() { return cell<HookRequestHandler>().get(); }

std::optional<SecretRequestHandler> secret_request_handler() { return cell<SecretRequestHandler>().get(); }

std::optional<RelayCallCheck> call_check() { return cell<RelayCallCheck>().get(); }

}  // namespace morvellan_server::provider::mcp::relay
