// The helper modes the agents start at every tool call and Codex turn: the hooks and the MCP proxy,
// on the C and C++ runtimes alone, so each start costs what a bare program's does. The bridges need
// the agent loop and curl: their flags run the bridge executable beside this one.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "permissions/hook/hook.h"
#include "plugins/builtin/bounded_waits.h"
#include "provider/hooks/system_prompt.h"
#include "provider/mcp/relay/proxy.h"
#include "provider/probe/names.h"

namespace {

int run_bridge(char** argv) {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string();
    path = path.substr(0, path.rfind('/') + 1) + std::string(morvellan_server::provider::probe::kBridgeName);
    ::execv(path.c_str(), argv);
    std::fprintf(stderr, "morvellan-helper: cannot run %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
}

int run(int argc, char** argv) {
    namespace server = morvellan_server;
    const std::string_view first = argc > 1 && argv[1] != nullptr ? argv[1] : "";
    if (first == "--opencode-bridge" || first == "--api-bridge") return run_bridge(argv);
    if (first == "--permission-hook") return server::permissions::hook::run_permission_hook(argc, argv);
    if (first == "--system-prompt-hook") return server::provider::hooks::run_system_prompt_hook();
    if (first == "--hook") return server::plugins::builtin::bounded_waits::run_hook_mode(argc, argv);
    if (first == "--mcp-proxy") return server::provider::mcp::relay::run_mcp_proxy(argc, argv);
    std::fputs("morvellan-helper: the first argument names a helper mode\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const int code = run(argc, argv);
    std::fflush(nullptr);
    std::_Exit(code);
}
