// The hook's variable for a launch: apart from the mode, since it reads the running relay's record.
#include "json/value.h"
#include "permissions/hook/hook.h"
#include "provider/mcp/relay/relay_info.h"
#include "provider/turn/permission_hook.h"

namespace morvellan_server::permissions::hook {

EnvPairs hook_env(types::AgentKind kind, std::string_view chat_id, std::string_view root) {
    if (provider::turn::permission_hook_of(kind) == provider::turn::PermissionHook::None) return {};
    auto relay = provider::mcp::relay::relay_info();
    if (!relay) return {};
    const json::Value token = relay->token.empty() ? json::Value(nullptr) : json::Value(relay->token);
    const json::Value port = relay->port == 0 ? json::Value(nullptr) : json::Value(relay->port);
    json::Value object = {
        {"port", port}, {"root", std::string(root)}, {"thread", std::string(chat_id)}, {"token", token}};
    return {{std::string(kHookVar), json::write_text(object)}};
}

}  // namespace morvellan_server::permissions::hook
