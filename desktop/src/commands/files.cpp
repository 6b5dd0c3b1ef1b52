#include "commands/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "command_table/handler.h"
#include "command_table/path_text.h"
#include "commands/support/blocking.h"
#include "commands/support/project_file.h"
#include "server.h"
#include "shell/asset_scope.h"
#include "system/os_error.h"
#include "system/process/fd.h"
#include "system/write_all.h"
#include "threads/ops.h"
#include "types/file_media.h"

namespace morvellan::commands {

namespace ms = morvellan_server;
using command_table::arg;
using command_table::handler;
using command_table::state;
using Text = std::string;
using Texts = std::vector<std::string>;
using ServerRef = const std::shared_ptr<ms::Server>&;

namespace {

auto project_server() { return state<ms::Server>("server"); }

ms::Result<std::string> read_project_file(ServerRef s, const Text& project, Text path) {
    std::string folder = MV_TRY(ms::threads::ops::find_project(*s, project));
    return support::run_blocking(
        [folder = std::move(folder), path = std::move(path)] { return support::read_text_file(folder, path); });
}

ms::Result<Texts> missing_project_files(ServerRef s, const Text& project, Texts paths) {
    std::string folder = MV_TRY(ms::threads::ops::find_project(*s, project));
    return support::run_blocking(
        [folder = std::move(folder), paths = std::move(paths)] { return support::missing_paths(folder, paths); });
}

ms::Result<std::vector<ms::types::FileMedia>> project_file_media(ServerRef s, const Text& project, Texts paths) {
    std::string folder = MV_TRY(ms::threads::ops::find_project(*s, project));
    return support::run_blocking(
        [folder = std::move(folder), paths = std::move(paths)]() -> ms::Result<std::vector<ms::types::FileMedia>> {
            std::error_code error;
            (void)std::filesystem::canonical(folder, error);
            if (error) return ms::system::os_error(error.value());
            return ms::types::file_media(folder, paths);
        });
}

// Created or truncated, its folder never made. Opened without blocking: a FIFO with no reader
// fails at once instead of holding the event loop.
// The row reads the server, as the others of the table do, though the write needs none.
ms::Status save_text(ServerRef, const command_table::PathText& path_text, const Text& text) {
    const Text& path = path_text.text;
    int raw = -1;
    do {
        raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return ms::system::os_error(errno);
    const ms::system::process::Fd fd(raw);
    (void)::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return ms::system::write_all(fd.get(), text);
}

ms::Status allow_preview(const command_table::AppHandle& app, const command_table::PathText& path_text) {
    const Text& path = path_text.text;
    auto scope = app.state().get<shell::AssetScope>();
    if (!scope) return ms::fail("This window serves no local files");
    return scope->allow(path);
}

}  // namespace

morvellan_server::Status register_file_commands(command_table::CommandTable& table) {
    // Project files: tasks, the file work on the pool; saving and previewing are immediate.
    MV_TRY(table.set_body("read_file",
                          handler(project_server(), arg<Text>("projectId"), arg<Text>("path"), read_project_file)));
    MV_TRY(table.set_body("missing_files", handler(project_server(), arg<Text>("projectId"), arg<Texts>("paths"),
                                                   missing_project_files)));
    MV_TRY(table.set_body("file_media",
                          handler(project_server(), arg<Text>("projectId"), arg<Texts>("paths"), project_file_media)));
    MV_TRY(table.set_body("save_text_file", handler(project_server(), arg<command_table::PathText>("path"),
                                                    arg<Text>("text"), save_text)));
    MV_TRY(table.set_body("allow_preview",
                          handler(command_table::app(), arg<command_table::PathText>("path"), allow_preview)));
    return {};
}

}  // namespace morvellan::commands
