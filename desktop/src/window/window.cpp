#include "window/window.h"

#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <functional>
#include <libayatana-appindicator/app-indicator.h>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "command_table/call.h"
#include "command_table/page.h"
#include "command_table/pending.h"
#include "logging/log.h"
#include "logo/logo.h"
#include "shell/asset_scope.h"
#include "system/channel/one_answer.h"
#include "system/process/process.h"
#include "system/uuid.h"
#include "window/asset_stream.h"

namespace morvellan::window {

namespace ct = morvellan::command_table;
namespace logging = morvellan_server::logging;

// Page side of the bridge, in the top frame of the application's pages only. The token stays in
// this closure: a frame of another origin cannot read it, so its messages are refused.
constexpr std::string_view kBridge = R"JS((() => {
  const token = "@TOKEN@";
  const handler = window.webkit.messageHandlers.morvellan;
  const post = handler.postMessage.bind(handler);
  const channels = new Map();
  const listeners = new Map();
  let next = 1;
  const bridge = Object.freeze({
    invoke(cmd, args) {
      return post({ token, cmd: String(cmd), args: JSON.stringify(args === undefined ? {} : args) }).then((r) => {
        const value = JSON.parse(r.slice(1));
        if (r[0] === "1") return value;
        throw value;
      });
    },
    channel(onMessage) {
      const id = next++;
      channels.set(id, onMessage);
      return "__CHANNEL__:" + id;
    },
    listen(name, fn) {
      if (!listeners.has(name)) listeners.set(name, []);
      listeners.get(name).push(fn);
    },
  });
  Object.defineProperty(window, "morvellan", { value: bridge });
  Object.defineProperty(window, "__morvellan_deliver", {
    value: (kind, key, value) => {
      if (kind === "channel") {
        const f = channels.get(key);
        if (f) f(value);
        return;
      }
      for (const f of listeners.get(key) || []) {
        try { f(value); } catch (e) { console.error(e); }
      }
    },
  });
})();)JS";

struct Window::Core : std::enable_shared_from_this<Window::Core> {
    const ct::CommandTable* table = nullptr;
    ct::AppHandle app;
    Options options;
    std::string token;
    std::thread::id main_thread;  // the GTK main loop's, where the window was made

    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitWebContext* context = nullptr;
    // The local files the page may load; allow_preview extends it through the managed state.
    std::shared_ptr<shell::AssetScope> asset_scope = std::make_shared<shell::AssetScope>();
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    bool tray = false;
    std::atomic<bool> active{false};
    int exit_code = 0;
    bool quit_requested = false;
    bool running = false;
    bool shown = false;

    std::shared_ptr<ct::Page> page;
    // The calls handed to the table and not answered yet.
    std::shared_ptr<ct::Pending> pending = std::make_shared<ct::Pending>();

    // Scripts for the page, in the order they were asked for; drained on the main loop.
    std::mutex queue_lock;
    std::deque<std::string> scripts;
    bool drain_posted = false;

    void post_drain();
    void drain();
    void enqueue(std::string script);
    void new_page();
    void update_active();
};

namespace {

// Runs `fn` on the main loop, later, whichever thread asks. Not g_main_context_invoke: from a
// worker, while the main thread is not iterating, that runs the function on the worker itself.
void on_main(std::function<void()> fn) {
    auto* boxed = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The launch context's token for a program of our own making: GDK needs an app info to name.
std::optional<std::string> launch_token() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    GdkAppLaunchContext* context = gdk_display_get_app_launch_context(display);
    GAppInfo* info = g_app_info_create_from_commandline("true", "Morvellan",
                                                        G_APP_INFO_CREATE_SUPPORTS_STARTUP_NOTIFICATION, nullptr);
    std::optional<std::string> token;
    if (info) {
        if (char* id = g_app_launch_context_get_startup_notify_id(G_APP_LAUNCH_CONTEXT(context), info, nullptr)) {
            if (*id) token = id;
            g_free(id);
        }
        g_object_unref(info);
    }
    g_object_unref(context);
    return token;
}

// Ends a script run whose `data` is the boxed report to make, whatever the run's outcome.
void on_script_run(GObject* object, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::function<void()>> done(static_cast<std::function<void()>*>(data));
    GError* error = nullptr;
    if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error))
        g_object_unref(value);
    if (error) g_error_free(error);
    (*done)();
}

bool is_app_uri(std::string_view uri) { return uri.starts_with(kAppPrefix); }

bool opens_outside(std::string_view uri) {
    return uri.starts_with("https://") || uri.starts_with("http://") || uri.starts_with("mailto:");
}

void xdg_open(const std::string& url) {
    namespace process = morvellan_server::system::process;
    process::Command command;
    command.program = "xdg-open";
    command.args = {url};
    command.stdin_stream = process::NullStream{};
    command.stdout_stream = process::NullStream{};
    command.stderr_stream = process::NullStream{};
    command.new_session = true;
    if (auto child = process::spawn(command); !child) {
        logging::warn(kLogTarget, "could not open " + url + ": " + child.error());
    } else {
        // Reaped on a worker of its own; the browser may outlive the application.
        std::thread([c = std::move(*child)]() mutable { (void)c.wait(); }).detach();
    }
}

std::string property_text(JSCValue* object, const char* name) {
    JSCValue* value = jsc_value_object_get_property(object, name);
    std::string out;
    if (value && jsc_value_is_string(value)) {
        char* text = jsc_value_to_string(value);
        out = text ? text : "";
        g_free(text);
    }
    if (value) g_object_unref(value);
    return out;
}

// Both texts are the same length, so the comparison takes the same time wherever they differ.
bool same_token(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// Answers one reply on the main loop and lets go of it; an answer never given is a rejection.
struct ReplyBox {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    std::atomic<bool> done{false};
    ReplyBox(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    void answer(std::string text) {
        if (done.exchange(true)) return;
        on_main([reply = reply, context = context, text = std::move(text)] {
            JSCValue* value = jsc_value_new_string(context, text.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    }
    ~ReplyBox() { answer("0" + ct::json_string("the call was dropped without an answer")); }
};

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
    auto* core = static_cast<Window::Core*>(data);
    const char* uri = core->view ? webkit_web_view_get_uri(core->view) : nullptr;
    const bool own_page = uri && is_app_uri(uri);
    if (!own_page || !jsc_value_is_object(message) || !same_token(property_text(message, "token"), core->token)) {
        logging::warn(kLogTarget, "refused a command from outside the application's page");
        webkit_script_message_reply_return_error_message(reply, "refused: not the application's page");
        return TRUE;
    }
    auto box = std::make_shared<ReplyBox>(reply, jsc_value_get_context(message));
    ct::Call call;
    call.command = property_text(message, "cmd");
    call.arguments = property_text(message, "args");
    call.view = ct::View{std::string(kMainLabel), core->app, core->page};
    core->pending->add();
    call.resolver = ct::Resolver([box, pending = core->pending](ct::Answer a) {
        box->answer((a.resolved ? "1" : "0") + a.json);
        pending->done();
    });
    const std::string name = call.command;
    ct::Resolver resolver = call.resolver;
    if (!core->table->invoke_handler(std::move(call))) resolver.reject(ct::not_found_text(name));
    return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto* core = static_cast<Window::Core*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string uri = raw ? raw : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        (is_app_uri(uri) || uri == "about:blank" || uri == "about:srcdoc")) {
        return FALSE;
    }
    webkit_policy_decision_ignore(decision);
    if (opens_outside(uri)) {
        if (core->options.open_external)
            core->options.open_external(uri);
        else
            xdg_open(uri);
    }
    return TRUE;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* core = static_cast<Window::Core*>(data);
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    const Asset* asset = nullptr;
    if (is_app_uri(uri)) {
        std::string_view path = uri.substr(kAppPrefix.size());
        path = path.substr(0, path.find_first_of("?#"));
        if (path.empty()) path = core->options.start_page;
        if (auto it = core->options.assets.find(path); it != core->options.assets.end()) asset = &it->second;
    }
    if (!asset) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", std::string(uri).c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GBytes* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(asset->bytes.size()), asset->mime.c_str());
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Local files on the second scheme: only what the scope allows, as open_asset judges it, streamed
// from the file and by span for a Range request (a media element sends them).
void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* core = static_cast<Window::Core*>(data);
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    const char* range = nullptr;
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request))
        range = soup_message_headers_get_one(headers, "Range");
    AssetResponse answer = asset_response(*core->asset_scope, uri, range ? range : "");
    if (!answer.stream) {
        GError* error =
            g_error_new(G_IO_ERROR, answer.status == 404 ? G_IO_ERROR_NOT_FOUND : G_IO_ERROR_PERMISSION_DENIED,
                        "%d: %s", answer.status, uri.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(answer.stream.get(), answer.length);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
    if (!answer.mime.empty()) webkit_uri_scheme_response_set_content_type(response, answer.mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* core = static_cast<Window::Core*>(data);
    if (event != WEBKIT_LOAD_STARTED) return;
    core->new_page();
    if (core->options.on_page_load) core->options.on_page_load(kMainLabel);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<Window*>(data);
    if (!self->on_window_event(WindowEvent::CloseRequested)) self->quit(0);
    // The window itself goes with the Window object, after the loop.
    return TRUE;
}

void on_active_change(GtkWidget*, gpointer data) { static_cast<Window::Core*>(data)->update_active(); }
void on_active_notify(GObject*, GParamSpec*, gpointer data) { static_cast<Window::Core*>(data)->update_active(); }
gboolean on_state_event(GtkWidget*, GdkEventWindowState*, gpointer data) {
    static_cast<Window::Core*>(data)->update_active();
    return FALSE;
}

}  // namespace

void Window::wait_for_answers(std::chrono::seconds limit) { core_->pending->wait_idle(limit); }

void Window::Core::update_active() {
    const bool iconified = window && gtk_widget_get_window(window) &&
                           (gdk_window_get_state(gtk_widget_get_window(window)) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    active = window && gtk_widget_get_visible(window) && gtk_window_is_active(GTK_WINDOW(window)) && !iconified;
}

void Window::Core::new_page() {
    if (page) page->close();
    std::weak_ptr<Core> weak = weak_from_this();
    page = std::make_shared<ct::Page>([weak] {
        if (auto core = weak.lock()) core->post_drain();
    });
}

void Window::Core::post_drain() {
    {
        std::lock_guard lock(queue_lock);
        if (drain_posted) return;
        drain_posted = true;
    }
    on_main([self = shared_from_this()] { self->drain(); });
}

void Window::Core::enqueue(std::string script) {
    {
        std::lock_guard lock(queue_lock);
        scripts.push_back(std::move(script));
    }
    post_drain();
}

void Window::Core::drain() {
    std::deque<std::string> batch;
    {
        std::lock_guard lock(queue_lock);
        drain_posted = false;
        batch.swap(scripts);
    }
    std::deque<ct::PageMessage> messages;
    if (page) page->outbox().try_receive_all(messages);
    if (!view) {
        for (auto& m : messages) {
            if (m.written) m.written(m.json.size());
        }
        return;
    }
    for (const std::string& script : batch) {
        webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }
    for (auto& m : messages) {
        const std::string script =
            "window.__morvellan_deliver(\"channel\"," + std::to_string(m.channel) + "," + m.json + ")";
        // The sender hears once the page has run the message, so a page that falls behind is seen.
        std::function<void()>* done = nullptr;
        if (m.written) done = new std::function<void()>([w = std::move(m.written), n = m.json.size()] { w(n); });
        webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, done ? on_script_run : nullptr, done);
    }
}

std::string webview_version() {
    return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
           std::to_string(webkit_get_micro_version());
}

Result<std::unique_ptr<Window>> Window::create(const ct::CommandTable& table, ct::AppHandle app, Options options) {
    auto core = std::make_shared<Core>();
    core->table = &table;
    core->app = std::move(app);
    core->options = std::move(options);
    core->token = morvellan_server::system::new_uuid() + morvellan_server::system::new_uuid();
    core->main_thread = std::this_thread::get_id();
    std::unique_ptr<Window> self(new Window(core));
    Core* c = core.get();

    c->context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(c->context, std::string(kScheme).c_str(), on_scheme_request, c, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(c->context),
                                                          std::string(kScheme).c_str());
    webkit_web_context_register_uri_scheme(c->context, std::string(shell::kAssetScheme).c_str(), on_asset_request, c,
                                           nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(c->context),
                                                          std::string(shell::kAssetScheme).c_str());
    c->app.state().manage(c->asset_scope);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string bridge(kBridge);
    bridge.replace(bridge.find("@TOKEN@"), 7, c->token);
    const gchar* allow[] = {"morvellan://app/*", nullptr};
    WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_signal_connect(content, "script-message-with-reply-received::morvellan", G_CALLBACK(on_script_message), c);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "morvellan", nullptr);

    c->view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", c->context, "user-content-manager", content, nullptr));
    g_object_unref(content);
    g_signal_connect(c->view, "decide-policy", G_CALLBACK(on_decide_policy), c);
    g_signal_connect(c->view, "load-changed", G_CALLBACK(on_load_changed), c);

    c->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(c->window), std::string(kTitle).c_str());
    gtk_window_set_default_size(GTK_WINDOW(c->window), 1600, 960);
    GdkGeometry geometry{};
    geometry.min_width = 1024;
    geometry.min_height = 640;
    gtk_window_set_geometry_hints(GTK_WINDOW(c->window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_container_add(GTK_CONTAINER(c->window), GTK_WIDGET(c->view));
    g_signal_connect(c->window, "delete-event", G_CALLBACK(on_delete), self.get());
    g_signal_connect(c->window, "show", G_CALLBACK(on_active_change), c);
    g_signal_connect(c->window, "hide", G_CALLBACK(on_active_change), c);
    g_signal_connect(c->window, "notify::is-active", G_CALLBACK(on_active_notify), c);
    g_signal_connect(c->window, "window-state-event", G_CALLBACK(on_state_event), c);

    c->new_page();
    return self;
}

Window::~Window() {
    Core* c = core_.get();
    if (c->page) c->page->close();
    if (c->indicator) g_object_unref(c->indicator);
    if (c->window) gtk_widget_destroy(c->window);
    c->window = nullptr;
    c->view = nullptr;
    c->indicator = nullptr;
    if (c->context) g_object_unref(c->context);
    c->context = nullptr;
}

event_sink::Shell Window::sink_shell(
    std::function<std::shared_ptr<const morvellan_server::persistence::store::Store>()> store) {
    std::weak_ptr<Core> weak = core_;
    event_sink::Shell shell;
    shell.store = std::move(store);
    shell.main_window_is_active = [weak] {
        auto core = weak.lock();
        return core && core->active.load();
    };
    shell.notification_icon = [weak](const std::optional<std::string>& logo) -> std::optional<std::string> {
        auto core = weak.lock();
        if (!core) return std::nullopt;
        return logo::write_icon_file(core->options.local_data, logo);
    };
    shell.show_notification = [](const event_sink::Notification& n) {
        on_main([n] {
            if (!notify_is_initted() && !notify_init("morvellan")) return;
            NotifyNotification* shown =
                notify_notification_new(n.title.c_str(), n.body.c_str(), n.icon ? n.icon->c_str() : nullptr);
            GError* error = nullptr;
            if (!notify_notification_show(shown, &error) && error) g_error_free(error);
            g_object_unref(shown);
        });
    };
    shell.emit = [weak](std::string_view event, std::string json) {
        if (auto core = weak.lock()) {
            core->enqueue("window.__morvellan_deliver(\"event\"," + ct::json_string(event) + "," + json + ")");
        }
    };
    return shell;
}

void Window::emit(std::string_view event, std::string json) {
    core_->enqueue("window.__morvellan_deliver(\"event\"," + ct::json_string(event) + "," + json + ")");
}

Status Window::create_tray() {
    Core* c = core_.get();
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::string text = std::string("no session bus: ") + (error ? error->message : "unknown");
        if (error) g_error_free(error);
        return morvellan_server::fail(text);
    }
    GVariant* answer = g_dbus_connection_call_sync(
        bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &error);
    g_object_unref(bus);
    bool host = false;
    if (answer) {
        GVariant* inner = nullptr;
        g_variant_get(answer, "(v)", &inner);
        host = g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(inner);
        g_variant_unref(inner);
        g_variant_unref(answer);
    }
    if (!host) {
        std::string text = "no StatusNotifier host answers";
        if (error) text += std::string(": ") + error->message;
        if (error) g_error_free(error);
        return morvellan_server::fail(text);
    }

    c->menu = gtk_menu_new();
    struct Item {
        const char* id;
        const char* text;
    };
    for (const Item item : {Item{"show", "Show Morvellan"}, Item{"quit", "Quit"}}) {
        GtkWidget* entry = gtk_menu_item_new_with_label(item.text);
        g_object_set_data(G_OBJECT(entry), "morvellan-id", const_cast<char*>(item.id));
        g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* widget, gpointer data) {
                             const char* id =
                                 static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "morvellan-id"));
                             static_cast<Window*>(data)->activate_tray_item(id ? id : "");
                         }),
                         this);
        gtk_menu_shell_append(GTK_MENU_SHELL(c->menu), entry);
    }
    gtk_widget_show_all(c->menu);
    const std::optional<std::string> icon = logo::write_icon_file(c->options.local_data, std::nullopt);
    c->indicator = app_indicator_new("main", icon ? icon->c_str() : "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(c->indicator, "Morvellan");
    app_indicator_set_menu(c->indicator, GTK_MENU(c->menu));
    app_indicator_set_status(c->indicator, APP_INDICATOR_STATUS_ACTIVE);
    c->tray = true;
    return {};
}

bool Window::tray_available() const { return core_->tray; }

void Window::activate_tray_item(std::string_view id) {
    if (id == "show")
        show_main_window();
    else if (id == "quit")
        quit(0);
}

void Window::show_main_window() {
    Core* c = core_.get();
    if (!c->window) return;
    gtk_widget_hide(c->window);
    gtk_widget_show(c->window);
    gtk_window_present(GTK_WINDOW(c->window));
}

bool Window::on_window_event(WindowEvent event) {
    Core* c = core_.get();
    if (event != WindowEvent::CloseRequested || !c->tray) return false;
    if (c->window) gtk_widget_hide(c->window);
    return true;
}

void Window::apply_app_icon(const std::optional<std::string>& logo) {
    Core* c = core_.get();
    const logo::Theme chosen = logo::theme(logo);
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    GError* error = nullptr;
    const bool ok = loader &&
                    gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(chosen.png.data()),
                                            chosen.png.size(), &error) &&
                    gdk_pixbuf_loader_close(loader, &error);
    if (!ok) {
        logging::warn(logo::kLogTarget, "app icon " + std::string(chosen.name) +
                                            " could not be decoded: " + (error ? error->message : "no PNG loader"));
        if (error) g_error_free(error);
        if (loader) g_object_unref(loader);
        return;
    }
    if (c->window) gtk_window_set_icon(GTK_WINDOW(c->window), gdk_pixbuf_loader_get_pixbuf(loader));
    g_object_unref(loader);
    if (c->indicator) {
        if (auto file = logo::write_icon_file(c->options.local_data, logo)) {
            app_indicator_set_icon_full(c->indicator, file->c_str(), "Morvellan");
        }
    }
}

std::optional<std::string> Window::notification_icon(const std::optional<std::string>& logo) {
    return logo::write_icon_file(core_->options.local_data, logo);
}

std::optional<std::string> Window::activation_token() {
    // On the main thread, waiting for the main loop would wait for ourselves.
    if (std::this_thread::get_id() == core_->main_thread) return launch_token();
    auto answer = std::make_shared<morvellan_server::system::channel::OneAnswer<std::optional<std::string>>>();
    on_main([answer] { answer->send(launch_token()); });
    std::optional<std::optional<std::string>> got;
    // A main loop that no longer runs gives no token rather than a stuck command.
    if (answer->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(5), got) !=
        morvellan_server::system::channel::OneAnswer<std::optional<std::string>>::Wait::Arrived)
        return std::nullopt;
    return *got;
}

void Window::quit(int code) {
    Core* c = core_.get();
    c->exit_code = code;
    c->quit_requested = true;
    if (c->running) gtk_main_quit();
}

void Window::show_and_load() {
    Core* c = core_.get();
    if (c->shown) return;
    c->shown = true;
    const std::string start = std::string(kAppPrefix) + c->options.start_page;
    webkit_web_view_load_uri(c->view, start.c_str());
    gtk_widget_show_all(c->window);
}

int Window::run() {
    Core* c = core_.get();
    show_and_load();
    if (!c->quit_requested) {
        c->running = true;
        gtk_main();
        c->running = false;
    }
    c->quit_requested = false;
    return c->exit_code;
}

GtkWindow* Window::gtk_window() const { return core_->window ? GTK_WINDOW(core_->window) : nullptr; }
WebKitWebView* Window::web_view() const { return core_->view; }

}  // namespace morvellan::window
