// Read by the hook modes of the helper executable, so apart from the command lines' own writing.
#include "json/value.h"
#include "permissions/shell_quote.h"
#include "provider/hooks/commands.h"

namespace morvellan_server::provider::hooks {

std::optional<std::string> hook_command_text(const json::Value& payload) {
    if (!payload.is_object()) return std::nullopt;
    if (auto input = payload.find("tool_input"); input != payload.end() && input->is_object()) {
        if (auto command = input->find("command"); command != input->end()) {
            if (command->is_string()) return command->get<std::string>();
            if (command->is_array()) {
                std::string out;
                for (const std::string& word : permissions::shell_quote(*command)) {
                    if (!out.empty()) out.push_back(' ');
                    out += word;
                }
                return out;
            }
        }
    }
    auto call = payload.find("toolCall");
    if (call == payload.end() || !call->is_object()) return std::nullopt;
    auto args = call->find("args");
    if (args == call->end() || !args->is_object()) return std::nullopt;
    for (const char* name : {"CommandLine", "command", "cmd"}) {
        if (auto found = args->find(name); found != args->end() && found->is_string()) return found->get<std::string>();
    }
    return std::nullopt;
}

}  // namespace morvellan_server::provider::hooks
