// The desktop window: a GTK window holding one web view whose page comes from the application's own
// URI scheme (and the local files allow_preview lets in, from the asset scheme), commands from that page into the
// command table, events and channel messages back to it in order, the tray and the desktop notifications.
//
// Everything here runs on the GTK main loop's thread except emit and the sink's callables, which
// any thread may call: they post to the main loop.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "command_table/state.h"
#include "command_table/table.h"
#include "event_sink/event_sink.h"
#include "result.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace morvellan::window {

using morvellan_server::Result;
using morvellan_server::Status;

inline constexpr std::string_view kLogTarget = "morvellan_lib";
// Pages of the application are "morvellan://app/<asset path>"; nothing else may send commands.
inline constexpr std::string_view kScheme = "morvellan";
inline constexpr std::string_view kAppPrefix = "morvellan://app/";
inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kTitle = "Morvellan — an agentic development environment";

struct Asset {
    std::string mime;
    std::string bytes;
};
// By path below the origin, without the leading "/" ("index.html").
using Assets = std::map<std::string, Asset, std::less<>>;

// The web/ folder as built into the executable.
Assets embedded_assets();

enum class WindowEvent { CloseRequested, Other };

struct Options {
    Assets assets;
    std::string start_page = "index.html";
    // The application's local data folder: the themed icon files go to its "logos" folder.
    std::filesystem::path local_data;
    // Opens a URL in the user's browser; xdg-open when empty.
    std::function<void(const std::string& url)> open_external;
    // A page of the window starts loading (not when it finished); gets the window's label.
    std::function<void(std::string_view label)> on_page_load;
};

// "<major>.<minor>.<micro>" of the WebKitGTK the process runs with.
std::string webview_version();

class Window {
public:
    // GTK must be initialised. The table and the handle outlive the window.
    static Result<std::unique_ptr<Window>> create(const command_table::CommandTable& table,
                                                  command_table::AppHandle app, Options options);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // The sink's view of the application; `store` gives the Server's store once it is managed.
    event_sink::Shell sink_shell(
        std::function<std::shared_ptr<const morvellan_server::persistence::store::Store>()> store);

    // Emits one event to the page as `window.morvellan.listen(event, …)` delivers it. Any thread;
    // events reach the page in the order of the calls.
    void emit(std::string_view event, std::string json);

    // The tray "main" with "Show Morvellan" and "Quit". Fails, creating nothing, when no
    // StatusNotifier host answers on the session bus.
    Status create_tray();
    bool tray_available() const;
    // Hides, shows and focuses the main window.
    void show_main_window();
    // True when the event is handled here: a close is turned into hiding while there is a tray.
    bool on_window_event(WindowEvent event);
    // The window's and the tray's icon for the settings' `logo`.
    void apply_app_icon(const std::optional<std::string>& logo);
    // The themed icon file for notifications, written on each call.
    std::optional<std::string> notification_icon(const std::optional<std::string>& logo);
    // A fresh activation token from the display's launch context (Wayland's XDG activation, X11's
    // startup notification), for a program about to start; none when the display makes none. Any
    // thread: from another one it waits for the main loop, up to a short guard.
    std::optional<std::string> activation_token();

    // Shows the window and loads the start page, once; run() does it when it has not been done.
    void show_and_load();
    // Ends run() with `code`; from the main loop's thread.
    void quit(int code);
    // Runs the GTK main loop until quit (a close without a tray, the tray's "Quit").
    int run();
    // Returns once every command the page sent is answered, or after `limit`.
    void wait_for_answers(std::chrono::seconds limit);

    GtkWindow* gtk_window() const;
    WebKitWebView* web_view() const;
    // The tray menu's items by id ("show", "quit"), as a click would.
    void activate_tray_item(std::string_view id);

    struct Core;

private:
    explicit Window(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
};

}  // namespace morvellan::window
