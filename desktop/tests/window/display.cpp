#include "window/display.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <utility>

#include "support/first_line.h"
#include "support/test_dir.h"

namespace morvellan_test {

namespace process = morvellan_server::system::process;

namespace {

std::optional<process::Child> start(const std::string& program, std::vector<std::string> args) {
    process::Command command;
    command.program = program;
    command.args = std::move(args);
    command.stdin_stream = process::NullStream{};
    command.stdout_stream = process::PipeStream{};
    command.stderr_stream = process::NullStream{};
    auto child = process::spawn(command);
    if (!child) return std::nullopt;
    return std::move(*child);
}

void stop(std::optional<process::Child>& child) {
    if (!child) return;
    child->kill_tree(SIGKILL);
    (void)child->wait();
    child.reset();
}

}  // namespace

Display::Display() {
    xvfb_ = start("Xvfb", {"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
    const std::string number = xvfb_ ? first_line(*xvfb_) : "";
    if (number.empty()) {
        skip_ = "no X server could be started (Xvfb)";
        return;
    }
    const std::filesystem::path config = test_dir() / "session-bus.conf";
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:dir=" << test_dir().string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
                             "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    bus_daemon_ = start("dbus-daemon", {"--config-file=" + config.string(), "--nofork", "--print-address=1"});
    bus_ = bus_daemon_ ? first_line(*bus_daemon_) : "";
    if (bus_.empty()) {
        skip_ = "no session bus could be started (dbus-daemon)";
        return;
    }
    setenv("DISPLAY", (":" + number).c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_.c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    if (!gtk_init_check(nullptr, nullptr)) skip_ = "GTK could not open the display :" + number;
}

Display::~Display() {
    stop(bus_daemon_);
    stop(xvfb_);
}

namespace {

constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

}  // namespace

BusService::BusService(const std::string& bus_address, std::string xml, std::string path, std::string name, Call call,
                       Property property)
    : xml_(std::move(xml)),
      path_(std::move(path)),
      name_(std::move(name)),
      call_(std::move(call)),
      property_(std::move(property)) {
    worker_ = std::thread([this, bus_address] { serve(bus_address); });
    std::unique_lock hold(lock_);
    changed_.wait(hold, [this] { return started_; });
}

void BusService::serve(std::string address) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (bus) {
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml_.c_str(), nullptr);
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
               GDBusMethodInvocation* invocation,
               gpointer data) { static_cast<BusService*>(data)->call_(method, parameters, invocation); },
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
               gpointer data) -> GVariant* {
                auto* self = static_cast<BusService*>(data);
                return self->property_ ? self->property_(property) : nullptr;
            },
            nullptr,
            {}};
        g_dbus_connection_register_object(bus, path_.c_str(), node->interfaces[0], &vtable, this, nullptr, nullptr);
        g_dbus_node_info_unref(node);
        GVariant* reply =
            g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "RequestName", g_variant_new("(su)", name_.c_str(), 4u), G_VARIANT_TYPE("(u)"),
                                        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (reply) {
            guint32 code = 0;
            g_variant_get(reply, "(u)", &code);
            owned_ = code == 1;
            g_variant_unref(reply);
        }
    }
    {
        std::lock_guard hold(lock_);
        started_ = true;
        running_ = bus != nullptr;
    }
    changed_.notify_all();
    if (bus) g_main_loop_run(loop_);
    if (bus) {
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
}

BusService::~BusService() {
    if (running_)
        g_main_context_invoke(
            context_,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
    worker_.join();
}

Watcher::Watcher(const std::string& bus_address)
    : service_(
          bus_address, kWatcherXml, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
          [this](const gchar* method, GVariant*, GDBusMethodInvocation* invocation) {
              if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) ++items_;
              g_dbus_method_invocation_return_value(invocation, nullptr);
          },
          [](const gchar* property) -> GVariant* {
              if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
              if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
              return g_variant_new_strv(nullptr, 0);
          }) {}

bool pump_until(const std::function<bool()>& done) {
    const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    const guint tick = g_timeout_add(
        20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool ok = true;
    while (!done()) {
        if (std::chrono::steady_clock::now() > guard) {
            ok = false;
            break;
        }
        g_main_context_iteration(nullptr, TRUE);
    }
    g_source_remove(tick);
    return ok;
}

}  // namespace morvellan_test
