#include "entry/entry.h"

#include <iostream>
#include <string>

#include "permissions/hook/hook.h"
#include "plugins/builtin/bounded_waits.h"
#include "provider/api/bridge/bridge.h"
#include "provider/hooks/system_prompt.h"
#include "provider/mcp/relay/proxy.h"
#include "provider/opencode/bridge.h"

namespace morvellan::entry {

int not_available_yet(std::string_view flag) {
    std::cerr << flag << ": not available yet" << std::endl;
    return 1;
}

std::vector<HelperMode> helper_modes() {
    std::vector<HelperMode> modes;
    for (const std::string_view flag : kHelperFlags) {
        modes.push_back({flag, [flag](int, char**) { return not_available_yet(flag); }});
    }
    for (auto& mode : modes) {
        if (mode.flag == "--opencode-bridge") {
            mode.run = [](int, char**) { return morvellan_server::provider::opencode::bridge::run_bridge(); };
        } else if (mode.flag == "--system-prompt-hook") {
            mode.run = [](int, char**) { return morvellan_server::provider::hooks::run_system_prompt_hook(); };
        } else if (mode.flag == "--mcp-proxy") {
            mode.run = morvellan_server::provider::mcp::relay::run_mcp_proxy;
        } else if (mode.flag == "--api-bridge") {
            // Ends the process itself: its input thread may still be blocked on standard input.
            mode.run = [](int, char**) -> int {
                namespace api = morvellan_server::provider::api;
                api::end_bridge_process(api::run_api_bridge());
            };
        } else if (mode.flag == "--permission-hook") {
            mode.run = morvellan_server::permissions::hook::run_permission_hook;
        } else if (mode.flag == "--hook") {
            mode.run = morvellan_server::plugins::builtin::bounded_waits::run_hook_mode;
        }
    }
    return modes;
}

int dispatch(int argc, char** argv, std::span<const HelperMode> modes, const std::function<int()>& run_desktop) {
    if (argc > 1 && argv[1] != nullptr) {
        const std::string_view first = argv[1];
        for (const auto& mode : modes) {
            if (first == mode.flag) return mode.run(argc, argv);
        }
    }
    return run_desktop();
}

}  // namespace morvellan::entry
