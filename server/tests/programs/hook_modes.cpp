// Stands in for the entry point's switch, so tests run the hook modes as a process of their own.
// "--permission-hook claude" stands in for the permission-hook mode: it reads the call's shell
// command as that mode does, and refuses a command holding "DENY-ME", allows one holding
// "ALLOW-ME", and leaves any other to the CLI's own asking. "--hook" is the real mode.
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

#include "json/value.h"
#include "plugins/builtin/bounded_waits.h"
#include "provider/hooks/commands.h"
#include "provider/hooks/system_prompt.h"

namespace {

int permission_hook_standin() {
    namespace json = morvellan_server::json;
    const std::string input(std::istreambuf_iterator<char>(std::cin), {});
    auto payload = json::parse(input);
    if (!payload) return 0;
    const auto command = morvellan_server::provider::hooks::hook_command_text(*payload);
    if (!command) return 0;
    std::string decision;
    if (command->find("DENY-ME") != std::string::npos) decision = "deny";
    if (command->find("ALLOW-ME") != std::string::npos) decision = "allow";
    if (decision.empty()) return 0;
    const json::Value answer = {{"hookSpecificOutput",
                                 {{"hookEventName", "PreToolUse"},
                                  {"permissionDecision", decision},
                                  {"permissionDecisionReason", "stand-in hook: " + decision + " " + *command}}}};
    std::cout << json::write_text(answer) << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--system-prompt-hook") == 0) {
        return morvellan_server::provider::hooks::run_system_prompt_hook();
    }
    if (argc > 1 && std::strcmp(argv[1], "--hook") == 0) {
        return morvellan_server::plugins::builtin::bounded_waits::run_hook_mode(argc, argv);
    }
    if (argc > 2 && std::strcmp(argv[1], "--permission-hook") == 0 && std::strcmp(argv[2], "claude") == 0) {
        return permission_hook_standin();
    }
    return 2;
}
