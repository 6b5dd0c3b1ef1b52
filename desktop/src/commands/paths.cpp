#include "commands/paths.h"

#include <sys/stat.h>

#include <string>

#include "command_table/handler.h"
#include "command_table/path_text.h"
#include "system/fs/attachment.h"

namespace morvellan::commands {

namespace ms = morvellan_server;
using command_table::arg;
using command_table::handler;
using command_table::PathText;

namespace {

// Links followed; every failure is a plain no. A text holding a NUL names no path at all.
bool is_folder(const std::string& path) {
    if (command_table::holds_nul(path)) return false;
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

ms::Status register_path_commands(command_table::CommandTable& table) {
    MV_TRY(table.set_body("is_folder", handler(arg<std::string>("path"), is_folder)));
    return table.set_body("attachment_for_path", handler(arg<PathText>("path"), [](const PathText& path) {
                              return ms::system::fs::attachment_for_path(path.text);
                          }));
}

}  // namespace morvellan::commands
