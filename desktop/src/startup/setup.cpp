#include "startup/setup.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "commands/app_icon.h"
#include "commands/register.h"
#include "commands/support/emitter.h"
#include "commands/support/opener.h"
#include "logging/app_log.h"
#include "logging/files/launch_folder.h"
#include "logging/log.h"
#include "logging/system/system.h"
#include "logging/thread.h"
#include "migrate_old_files.h"
#include "orchestration/messages/send/send.h"
#include "persistence/store/move_store_files.h"
#include "provider/turn/kinds.h"
#include "scheduled/run_due.h"
#include "server.h"
#include "terminal/session/session.h"
#include "threads/ops.h"
#include "updates/install.h"
#include "updates/schedule.h"
#include "updates/state.h"
#include "updates/updates.h"

namespace morvellan::startup {

namespace ms = morvellan_server;
namespace fs = std::filesystem;
using ms::Result;
using ms::Status;

namespace {

constexpr auto kTickPause = std::chrono::seconds(30);

std::terminate_handler previous_terminate = nullptr;

// The panic hook: "panic: " and what was thrown, then the handler that was there before.
[[noreturn]] void on_terminate() {
    std::string description = "terminate called without an active exception";
    if (std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            description = e.what();
        } catch (...) {
            description = "an exception that is not a std::exception";
        }
    }
    ms::logging::error(kLogTarget, "panic: " + description);
    ms::logging::flush_all();
    if (previous_terminate) previous_terminate();
    std::abort();
}

void install_terminate_handler() {
    static std::once_flag once;
    std::call_once(once, [] { previous_terminate = std::set_terminate(on_terminate); });
}

Result<ms::BaseFolders> resolve_bases(const SetupShell& shell) {
    ms::BaseFolders bases = shell.base_folders ? MV_TRY(shell.base_folders()) : ms::base_folders();
    if (bases.roaming.empty() || bases.data.empty() || bases.cache.empty()) {
        return ms::fail(
            "could not find the user's data folders: neither XDG_CONFIG_HOME, XDG_DATA_HOME and "
            "XDG_CACHE_HOME nor an absolute HOME is set");
    }
    return bases;
}

}  // namespace

std::string build_failed_text(std::string_view cause) {
    std::string text(kBuildFailed);
    text += ": ";
    text += cause;
    return text;
}

Status setup(const SetupShell& shell) {
    // The kinds' table entries are in place before any turn can start.
    static std::once_flag kinds;
    std::call_once(kinds, [] { ms::provider::turn::install_kinds(); });

    const ms::BaseFolders bases = MV_TRY(resolve_bases(shell));
    const ms::Folders folders = ms::Folders::create(bases.roaming, bases.data, bases.cache);
    const std::vector<std::string> move_failures = ms::migrate_old_files(folders);
    const fs::path launch = ms::logging::files::open_session(folders.logs);
    MV_TRY(ms::logging::start_app_log(launch));
    install_terminate_handler();

    Result<std::string> version =
        shell.webview_version ? shell.webview_version() : ms::fail("this shell has no web view");
    if (version)
        ms::logging::system::set_webview_version(std::move(version).value());
    else
        ms::logging::warn(kLogTarget, "could not read the webview's version: " + version.error());
    for (const std::string& failure : move_failures) {
        ms::logging::warn(kLogTarget, "could not move to Morvellan's new folders: " + failure);
    }
    MV_TRY(ms::persistence::store::move_store_files(ms::old_app_config_dir(), folders.data));

    const command_table::AppHandle app = shell.app;
    event_sink::Shell sink_shell = shell.sink;
    sink_shell.store = [app]() -> std::shared_ptr<const ms::persistence::store::Store> {
        auto server = app.state().get<ms::Server>();
        if (!server) return nullptr;
        return {server, server->store.get()};
    };
    ms::events::EventSink sink = event_sink::make_event_sink(std::move(sink_shell));

    const fs::path app_data_dir = shell.app_local_data_dir ? shell.app_local_data_dir() : ms::app_local_data_dir();
    std::shared_ptr<ms::Server> server = MV_TRY(ms::Server::create(folders, app_data_dir, std::move(sink)));
    spawn_scheduled_tasks(server);
    const std::optional<std::string> logo = server->store->read_settings().logo;
    app.state().manage<ms::Server>(server);
    app.state().manage(std::make_shared<commands::support::Emitter>(commands::support::Emitter{shell.sink.emit}));
    app.state().manage(std::make_shared<commands::support::Opener>());

    Status tray = shell.create_tray ? shell.create_tray() : ms::fail("this shell has no tray");
    if (!tray) ms::logging::warn(kLogTarget, "system tray unavailable, closing the window quits: " + tray.error());
    app.state().manage(std::make_shared<TrayAvailable>(TrayAvailable{tray.ok()}));
    if (shell.apply_app_icon) shell.apply_app_icon(logo);
    app.state().manage(std::make_shared<commands::AppIcon>(commands::AppIcon{shell.apply_app_icon}));
    app.state().manage(std::make_shared<updates::Updates>());
    ms::logging::spawn_detached("update-schedule", kLogTarget, [app] { updates::schedule::run_schedule(app); });
    return {};
}

bool start_shell(const SetupShell& shell, command_table::CommandTable& table,
                 const std::function<void()>& before_report) {
    Status built = setup(shell);
    if (built) built = commands::register_commands(table);
    if (built) return true;
    if (before_report) before_report();
    std::cerr << build_failed_text(built.error()) << std::endl;
    ms::logging::flush_all();
    return false;
}

void on_exit(const command_table::AppHandle& app) {
    if (auto server = app.state().get<ms::Server>()) {
        ms::orchestration::messages::send::shutdown_turns(server->message_services());
        ms::terminal::session::close_all(server->terminals);
    }
    if (auto updates = app.state().get<updates::Updates>()) {
        updates::state::end_downloads(*updates);
        updates::install::install_pending(*updates, app);
        updates::install::restart_after_exit(*updates, app);
    }
}

void spawn_scheduled_tasks(std::shared_ptr<ms::Server> server) {
    auto ticker = ms::logging::start_thread("scheduled-tasks", kLogTarget, [server = std::move(server)] {
        for (;;) {
            try {
                for (const std::string& started :
                     ms::scheduled::run_due_tasks(ms::threads::ops::scheduler_services(*server))) {
                    ms::logging::info(kLogTarget, "scheduled task started: " + started);
                }
            } catch (const std::exception& e) {
                ms::logging::error(kLogTarget, std::string("scheduled tasks: ") + e.what());
            }
            std::this_thread::sleep_for(kTickPause);
        }
    });
    if (!ticker) {
        ms::logging::warn(kLogTarget, "scheduled tasks will not run: " + ticker.error());
        return;
    }
    ticker->detach();
}

}  // namespace morvellan::startup
