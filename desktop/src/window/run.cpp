#include "window/run.h"

#include <gtk/gtk.h>

#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "activation/activation.h"
#include "command_table/pending.h"
#include "command_table/table.h"
#include "folders.h"
#include "logging/app_log.h"
#include "server.h"
#include "shell/exit_request.h"
#include "startup/setup.h"
#include "terminal/session/session.h"
#include "window/clipboard.h"
#include "window/window.h"

namespace morvellan::window {

namespace ms = morvellan_server;

void on_page_load(const command_table::AppHandle& app, std::string_view label) {
    if (auto server = app.state().get<ms::Server>()) ms::terminal::session::detach_window(server->terminals, label);
}

int run() {
    if (!gtk_init_check(nullptr, nullptr)) {
        std::cerr << startup::build_failed_text("no display to open the window on") << std::endl;
        return 1;
    }
    const command_table::AppHandle app;
    command_table::CommandTable table;
    Options options;
    options.assets = embedded_assets();
    options.local_data = ms::app_local_data_dir();
    options.on_page_load = [app](std::string_view label) { on_page_load(app, label); };
    auto created = Window::create(table, app, std::move(options));
    if (!created) {
        std::cerr << startup::build_failed_text(created.error()) << std::endl;
        return 1;
    }
    Window* window = created->get();

    app.state().manage(std::make_shared<activation::TokenSource>(
        activation::TokenSource{[window] { return window->activation_token(); }}));
    app.state().manage(std::make_shared<shell::ExitRequest>(shell::ExitRequest{[window] { window->quit(0); }}));
    app.state().manage(gtk_clipboard_reader());
    startup::SetupShell shell;
    shell.app = app;
    shell.sink = window->sink_shell(nullptr);
    shell.webview_version = []() -> ms::Result<std::string> { return webview_version(); };
    shell.create_tray = [window] { return window->create_tray(); };
    shell.apply_app_icon = [window](const std::optional<std::string>& logo) { window->apply_app_icon(logo); };
    if (!startup::start_shell(shell, table)) return 1;
    const int code = window->run();
    // A send still being started would register its turn after the exit path stopped the others.
    window->wait_for_answers(command_table::kAnswerWait);
    startup::on_exit(app);
    ms::logging::flush_all();
    return code;
}

}  // namespace morvellan::window
