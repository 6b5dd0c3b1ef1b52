#include "commands/files.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "activation/activation.h"
#include "command_table/handler.h"
#include "commands/support/blocking.h"
#include "commands/support/open.h"
#include "commands/support/opener.h"
#include "server.h"
#include "settings/settings.h"
#include "utf8/case.h"
#include "workspace/git.h"

namespace morvellan::commands {

namespace ms = morvellan_server;
namespace fs = std::filesystem;
using command_table::AppHandle;
using command_table::arg;
using command_table::handler;
using command_table::state;
using Text = std::string;
using OptionalText = std::optional<std::string>;
using ServerRef = const std::shared_ptr<ms::Server>&;

namespace {

// Opening files, folders and links.

ms::Result<fs::path> project_folder(const ms::Server& server, std::string_view id) {
    const ms::types::Project project = MV_TRY(ms::settings::find_project(server.store->read_settings(), id));
    return fs::path(project.path);
}

ms::Status open_file(const AppHandle& app, ServerRef server, const Text& project_id, const Text& path) {
    const fs::path folder = MV_TRY(project_folder(*server, project_id));
    const fs::path target =
        MV_TRY(support::run_blocking([&] { return ms::workspace::git::resolve_inside_root(folder, path); }));
    return support::open_path(app, target);
}

ms::Status open_in_editor(const AppHandle& app, ServerRef server, const Text& project_id, const Text& path) {
    const fs::path folder = MV_TRY(project_folder(*server, project_id));
    return support::open_in_code_editor(app, folder.string(), path);
}

ms::Status reveal_file(const AppHandle& app, ServerRef server, const OptionalText& project_id, const Text& path) {
    fs::path target = path;
    if (project_id) target = MV_TRY(project_folder(*server, *project_id)) / path;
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

ms::Status open_url(const AppHandle& app, const Text& url) {
    if (!opens_as_link(url)) return ms::fail("Morvellan only opens web and mail links");
    const std::shared_ptr<support::Opener> opener = MV_TRY(support::opener(app));
    return opener->open_uri(url, std::nullopt);
}

ms::Status register_opening_commands(command_table::CommandTable& table) {
    const auto server = [] { return state<ms::Server>("server"); };
    MV_TRY(table.set_body(
        "open_file", handler(command_table::app(), server(), arg<Text>("projectId"), arg<Text>("path"), open_file)));
    MV_TRY(table.set_body("open_in_editor", handler(command_table::app(), server(), arg<Text>("projectId"),
                                                    arg<Text>("path"), open_in_editor)));
    MV_TRY(table.set_body("reveal_file", handler(command_table::app(), server(), arg<OptionalText>("projectId"),
                                                 arg<Text>("path"), reveal_file)));
    return table.set_body("open_url", handler(command_table::app(), arg<Text>("url"), open_url));
}

}  // namespace

ms::Status register_file_commands(command_table::CommandTable& table) {
    MV_TRY(register_opening_commands(table));
    return {};
}

}  // namespace morvellan::commands
