#include "commands/paths.h"

#include <sys/stat.h>

#include <string>

#include "command_table/handler.h"
#include "command_table/path_text.h"

namespace morvellan::commands {

namespace ms = morvellan_server;
using command_table::arg;
using command_table::handler;

namespace {

// Links followed; every failure is a plain no. A text holding a NUL names no path at all.
bool is_folder(const std::string& path) {
    if (command_table::holds_nul(path)) return false;
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

ms::Status register_path_commands(command_table::CommandTable& table) {
    return table.set_body("is_folder", handler(arg<std::string>("path"), is_folder));
}

}  // namespace morvellan::commands
