// The command line a CLI starts to reach the application's own MCP server.
#include <mutex>

#include "logging/log.h"
#include "provider/mcp/clis/clis.h"
#include "provider/mcp/relay/relay_info.h"
#include "provider/probe/locator.h"
#include "utf8/utf8.h"

namespace morvellan_server::provider::mcp::clis {

std::optional<ProxyCommand> proxy_command(std::string_view chat_id) {
    if (!relay::relay_running()) return std::nullopt;
    auto executable = probe::helper_executable();
    if (!executable) return std::nullopt;
    std::string program = executable->string();
    std::string relay_file = relay::relay_file_path().string();
    if (!utf8::is_valid(program) || !utf8::is_valid(relay_file)) {
        static std::once_flag warned;
        std::call_once(warned, [] {
            logging::warn(kLogTarget,
                          "The path of Morvellan's executable or relay file is not UTF-8, so the agent CLIs get "
                          "no MCP servers from Morvellan");
        });
        return std::nullopt;
    }
    return ProxyCommand{std::move(program),
                        {"--mcp-proxy", std::move(relay_file), std::string(kOwnServer), std::string(chat_id)}};
}

}  // namespace morvellan_server::provider::mcp::clis
