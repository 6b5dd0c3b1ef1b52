#include "orchestration/approvals/relay_handlers.h"

#include <utility>

#include "system/once_cell.h"

namespace morvellan_server::orchestration::approvals {
namespace {

system::OnceCell<HookRequestHandler>& hook_cell() {
    static system::OnceCell<HookRequestHandler> cell;
    return cell;
}

system::OnceCell<SecretRequestHandler>& secret_cell() {
    static system::OnceCell<SecretRequestHandler> cell;
    return cell;
}

}  // namespace

bool register_hook_request_handler(HookRequestHandler handler) { return hook_cell().set(std::move(handler)); }

bool register_secret_request_handler(SecretRequestHandler handler) { return secret_cell().set(std::move(handler)); }

std::optional<HookRequestHandler> hook_request_handler() { return hook_cell().get(); }

std::optional<SecretRequestHandler> secret_request_handler() { return secret_cell().get(); }

}  // namespace morvellan_server::orchestration::approvals
