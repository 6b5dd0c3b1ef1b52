// The set-up step both shells run once before any command is answered: folders, logging, the
// Server and its background threads, and the managed state the command bodies read.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "command_table/state.h"
#include "command_table/table.h"
#include "event_sink/event_sink.h"
#include "folders.h"
#include "result.h"

namespace morvellan_server {
class Server;
}

namespace morvellan::startup {

inline constexpr std::string_view kLogTarget = "morvellan_lib";
// The prefix of the process's last words when set-up fails; the cause follows it.
inline constexpr std::string_view kBuildFailed = "error while building Morvellan";

// Managed state: whether the tray icon was built. It never changes after set-up.
struct TrayAvailable {
    bool value = false;
};

// What the shell that runs set-up gives it. The window shell fills every member from GTK; the
// headless shell leaves the window's members empty, and an empty member counts as "not there".
struct SetupShell {
    // Set-up hands the Server, TrayAvailable and Updates to this handle's managed state.
    command_table::AppHandle app;
    // The event sink's view of the shell: `emit` and the notifications. Set-up fills `store` itself
    // (the managed Server's store, none before), so the shell leaves it empty.
    event_sink::Shell sink;
    // The three base folders (roaming, local data, local cache); the user's XDG folders when empty.
    std::function<morvellan_server::Result<morvellan_server::BaseFolders>()> base_folders;
    // The application's own local data folder (the identifier's folder); app_local_data_dir() when
    // empty.
    std::function<std::filesystem::path()> app_local_data_dir;
    // The web view's version; empty, or an error, gives the warning and start-up goes on.
    std::function<morvellan_server::Result<std::string>()> webview_version;
    // Builds the tray with its menu; empty means no tray. Its error becomes a warning.
    std::function<morvellan_server::Status()> create_tray;
    // Themes the window and tray icons for the settings' logo (logo::apply_app_icon).
    std::function<void(const std::optional<std::string>& logo)> apply_app_icon;
};

// Runs set-up. On success the Server, TrayAvailable, a fresh Updates, the opener service
// (commands::support::Opener) and the shell's emit (as commands::support::Emitter) are managed state of `shell.app`,
// the "scheduled-tasks" thread runs and the agent kinds are installed. On failure the cause's own text (the store's
// when the database is unusable); the caller ends the process with kBuildFailed, ": " and that text.
morvellan_server::Status setup(const SetupShell& shell);

// What a shell prints when set-up failed: kBuildFailed, ": " and the cause.
std::string build_failed_text(std::string_view cause);

// What both shells run before they answer a call: setup, then every command group registered in
// `table`. On failure `before_report` runs (a shell's own output closed), build_failed_text goes to
// standard error and the logs are flushed; false then, and the shell exits with 1.
bool start_shell(const SetupShell& shell, command_table::CommandTable& table,
                 const std::function<void()>& before_report = {});

// The shell's exit event: every running turn stopped (each agent tree given up to 2 s before the
// rest are ended by force) and every terminal session ended, then a pending update installed
// (which ends the process), else the restart that restart_to_update asked for. Other run events are
// ignored by the shells and never reach here.
void on_exit(const command_table::AppHandle& app);

// Starts the "scheduled-tasks" thread: a tick at once, then one 30 s after each tick ended. A thread
// that cannot be started is a warning; start-up goes on.
void spawn_scheduled_tasks(std::shared_ptr<morvellan_server::Server> server);

}  // namespace morvellan::startup
