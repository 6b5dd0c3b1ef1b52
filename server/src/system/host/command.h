// Prepared commands for outside programs: the cleaned child environment and the merged PATH.
// (There is no console window to hide here; the names say what every caller asks for.)
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "system/process/command.h"

namespace morvellan_server::system::host {

process::Command hidden_command(std::string_view program);
process::Command hidden_command_os(std::string program);
process::Command hidden_command_path(const std::filesystem::path& program);

}  // namespace morvellan_server::system::host
