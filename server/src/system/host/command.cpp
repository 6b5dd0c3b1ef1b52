#include "system/host/command.h"

#include "system/host/child_env.h"
#include "system/host/command_path.h"

namespace morvellan_server::system::host {

process::Command hidden_command_os(std::string program) {
    process::Command command;
    command.program = std::move(program);
    command.env = child_environment();
    if (auto path = command_path()) command.set_env("PATH", *path);
    return command;
}

process::Command hidden_command(std::string_view program) { return hidden_command_os(std::string(program)); }

process::Command hidden_command_path(const std::filesystem::path& program) {
    return hidden_command_os(program.string());
}

}  // namespace morvellan_server::system::host
