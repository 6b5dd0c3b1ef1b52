#include "window/file_manager.h"

namespace morvellan_test {

namespace {

constexpr const char* kFileManagerXml = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg name="uris" type="as" direction="in"/><arg name="startupId" type="s" direction="in"/></method>
  </interface>
</node>)";

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
             GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FileManager*>(data);
    FileManager::Shown shown;
    GVariantIter* uris = nullptr;
    const gchar* startup = nullptr;
    g_variant_get(parameters, "(as&s)", &uris, &startup);
    for (const gchar* uri = nullptr; g_variant_iter_loop(uris, "&s", &uri);) shown.uris.emplace_back(uri);
    g_variant_iter_free(uris);
    shown.startup_id = startup;
    (void)method;
    self->record(std::move(shown), invocation);
}

}  // namespace

FileManager::FileManager(const std::string& bus_address, bool answers) : answers_(answers) {
    worker_ = std::thread([this, bus_address] { serve(bus_address); });
    std::unique_lock hold(lock_);
    changed_.wait(hold, [this] { return started_; });
}

void FileManager::record(Shown shown, GDBusMethodInvocation* invocation) {
    {
        std::lock_guard hold(lock_);
        shown_.push_back(std::move(shown));
        if (!answers_) {
            held_.push_back(invocation);
            return;
        }
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

std::vector<FileManager::Shown> FileManager::shown() {
    std::lock_guard hold(lock_);
    return shown_;
}

void FileManager::serve(std::string address) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (bus) {
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kFileManagerXml, nullptr);
        static const GDBusInterfaceVTable vtable = {&on_call, nullptr, nullptr, {}};
        g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable, this,
                                          nullptr, nullptr);
        g_dbus_node_info_unref(node);
        GVariant* reply =
            g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
                                        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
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
    for (GDBusMethodInvocation* held : held_) g_dbus_method_invocation_return_value(held, nullptr);
    if (bus) {
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
}

FileManager::~FileManager() {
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

}  // namespace morvellan_test
