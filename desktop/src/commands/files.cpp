#include "commands/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "activation/activation.h"
#include "command_table/path_text.h"
#include "commands/support/blocking.h"
#include "commands/support/command_file.h"
#include "commands/support/open.h"
#include "commands/support/opener.h"
#include "commands/support/project_file.h"
#include "commands/support/project_watch.h"
#include "shell/asset_scope.h"
#include "system/os_error.h"
#include "system/process/fd.h"
#include "system/write_all.h"
#include "threads/ops.h"
#include "types/file_media.h"
#include "utf8/case.h"
#include "workspace/git.h"

namespace morvellan::commands {

using command_table::AppHandle;
using command_table::PathText;
using Texts = std::vector<std::string>;

namespace {

auto project_server() { return state<ms::Server>("server"); }

ms::Result<std::string> read_project_file(ServerRef s, const Text& project, PathText path) {
    std::string folder = MV_TRY(ms::threads::ops::find_project(*s, project));
    return support::run_blocking(
        [folder = std::move(folder), path = std::move(path.text)] { return support::read_text_file(folder, path); });
}

ms::Result<Texts> missing_project_files(ServerRef s, const Text& project, command_table::PathTexts listed) {
    Texts paths = std::move(listed.texts);
    std::string folder = MV_TRY(ms::threads::ops::find_project(*s, project));
    return support::run_blocking(
        [folder = std::move(folder), paths = std::move(paths)] { return support::missing_paths(folder, paths); });
}

ms::Result<std::vector<ms::types::FileMedia>> project_file_media(ServerRef s, const Text& project,
                                                                 command_table::PathTexts listed) {
    Texts paths = std::move(listed.texts);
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

// Opening files, folders and links.

ms::Status open_file(const AppHandle& app, ServerRef server, const Text& project_id, const PathText& path) {
    const std::string folder = MV_TRY(ms::threads::ops::find_project(*server, project_id));
    const std::filesystem::path target =
        MV_TRY(support::run_blocking([&] { return ms::workspace::git::resolve_inside_root(folder, path.text); }));
    return support::open_path(app, target);
}

ms::Status open_in_editor(const AppHandle& app, ServerRef server, const Text& project_id, const PathText& path) {
    const std::string folder = MV_TRY(ms::threads::ops::find_project(*server, project_id));
    return support::open_in_code_editor(app, folder, path.text);
}

ms::Status reveal_file(const AppHandle& app, ServerRef server, const OptionalText& project_id, const PathText& path) {
    std::filesystem::path target = path.text;
    if (project_id)
        target = std::filesystem::path(MV_TRY(ms::threads::ops::find_project(*server, *project_id))) / path.text;
    struct stat info {};
    if (::stat(target.c_str(), &info) != 0) return ms::fail(target.string() + " no longer exists");
    const std::optional<std::string> token = activation::before_handoff(app);
    const std::shared_ptr<support::Opener> opener = MV_TRY(support::opener(app));
    return support::run_blocking([&] { return opener->reveal(target, token); });
}

// The scheme is compared whole: " https:" or "file:" is no web link.
bool opens_as_link(std::string_view url) {
    static constexpr std::array<std::string_view, 4> kSchemes = {"http", "https", "mailto", "tel"};
    const std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    const std::string scheme = ms::utf8::ascii_lower(url.substr(0, colon));
    return std::find(kSchemes.begin(), kSchemes.end(), scheme) != kSchemes.end();
}

ms::Status open_url(const AppHandle& app, const command_table::LinkText& link) {
    const Text& url = link.text;
    if (!opens_as_link(url)) return ms::fail("Morvellan only opens web and mail links");
    const std::shared_ptr<support::Opener> opener = MV_TRY(support::opener(app));
    return opener->open_uri(url, std::nullopt);
}

ms::Status register_opening_commands(command_table::CommandTable& table) {
    MV_TRY(table.set_body("open_file", handler(command_table::app(), project_server(), arg<Text>("projectId"),
                                               arg<PathText>("path"), open_file)));
    MV_TRY(table.set_body("open_in_editor", handler(command_table::app(), project_server(), arg<Text>("projectId"),
                                                    arg<PathText>("path"), open_in_editor)));
    MV_TRY(table.set_body("reveal_file", handler(command_table::app(), project_server(), arg<OptionalText>("projectId"),
                                                 arg<PathText>("path"), reveal_file)));
    return table.set_body("open_url", handler(command_table::app(), arg<command_table::LinkText>("url"), open_url));
}

}  // namespace

morvellan_server::Status register_file_commands(command_table::CommandTable& table) {
    // Project files: tasks, the file work on the pool; saving and previewing are immediate.
    MV_TRY(table.set_body("read_file",
                          handler(project_server(), arg<Text>("projectId"), arg<PathText>("path"), read_project_file)));
    MV_TRY(table.set_body("missing_files", handler(project_server(), arg<Text>("projectId"),
                                                   arg<command_table::PathTexts>("paths"), missing_project_files)));
    MV_TRY(table.set_body("file_media", handler(project_server(), arg<Text>("projectId"),
                                                arg<command_table::PathTexts>("paths"), project_file_media)));
    MV_TRY(table.set_body("save_text_file", handler(project_server(), arg<command_table::PathText>("path"),
                                                    arg<Text>("text"), save_text)));
    MV_TRY(table.set_body("allow_preview",
                          handler(command_table::app(), arg<command_table::PathText>("path"), allow_preview)));
    // Opening files, folders and links: tasks.
    MV_TRY(register_opening_commands(table));
    // The one watched project: immediate.
    MV_TRY(table.set_body("watch_project",
                          handler(state<ms::Server>("server"), command_table::app(), arg<Text>("projectId"),
                                  [](ServerRef s, const command_table::AppHandle& app, const Text& id) {
                                      return support::watch_project(*s, app, id);
                                  })));
    return {};
}

}  // namespace morvellan::commands
